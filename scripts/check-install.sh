#!/usr/bin/env bash
# Checks TOBRIK as its users consume it, from the build directory given
# (default build): installs it into a scratch prefix, then builds and runs a
# consumer through find_package(tobrik), again with the consumer's own
# opencv_core target defined first, and through pkg-config; runs the
# installed tools; and builds the consumer with the source tree as a
# subproject, which must make no tools, tests or benchmarks.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_install_XXXXXX")
trap 'rm -rf "$prefix"' EXIT
frames=$PWD/examples/frames/clip_01
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
libdir=$(dirname "$(find "$prefix/usr" -name 'libtobrik.*' | head -1)")

# A shared library exports its public API and nothing else: every symbol it
# defines for others is one of the tbk* classes and functions.
shared=$(find "$prefix/usr" -name 'libtobrik.so.*' -type f | head -1)
if [[ -n "$shared" ]]; then
  exported=$(nm -D --defined-only -C "$shared" | cut -d' ' -f3-)
  if [[ -z "$exported" ]] || grep -v '^tbk' <<<"$exported" >&2; then
    die "the shared library exports the symbols above, or none: only tbk* names are public"
  fi
  echo "check-install: the shared library exports $(wc -l <<<"$exported") symbols, all tbk*"
fi

# The installed tools must start as they are (a shared library is found
# through their run path).
for tool in crossSplit makeImageSequence makeFoldLabels foldReport fingerprintImages \
  tobrik-slurm-fingerprints; do
  status=0
  "$prefix/usr/bin/$tool" 2>/dev/null || status=$?
  if [[ $status != 255 ]]; then
    echo "check-install: installed $tool gave status $status, not the usage's 255" >&2
    exit 1
  fi
done
echo "check-install: the five tools and the Slurm script are installed and start"

# OpenCV's codecs come from the plugin installed beside the library, loaded
# only for an image of another format than PNG and JPEG (here PPM).
ppm=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_ppm_XXXXXX")
trap 'rm -rf "$prefix" "$ppm"' EXIT
mkdir "$ppm/img"
printf 'P3\n2 2\n255\n255 0 0 0 255 0 0 0 255 255 255 255\n' >"$ppm/img/x.ppm"
"$prefix/usr/bin/makeImageSequence" "$ppm/img" "$ppm/seq.xml" 2>/dev/null
LD_DEBUG=files "$prefix/usr/bin/fingerprintImages" "$ppm/seq.xml" "$ppm/p.csv" \
  >/dev/null 2>"$ppm/log" || die "the installed fingerprintImages failed on a PPM image"
grep -q '0 not decoded' "$ppm/log" || die "the installed fingerprintImages did not decode a PPM image"
grep 'file=.*libtobrik_opencv_codecs' "$ppm/log" | grep -q "file=$prefix/" ||
  die "the installed fingerprintImages did not load the codec plugin from its prefix"
echo "check-install: the installed tools load OpenCV's codecs from the installed plugin"

# A consumer of a shared libtobrik finds it as an installed system would.
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

for own in OFF ON; do
  cmake -S tests/consumer -B "$prefix/build-$own" -DCMAKE_PREFIX_PATH="$prefix/usr" \
    -DOWN_OPENCV=$own >/dev/null
  cmake --build "$prefix/build-$own" >/dev/null
  echo "check-install: find_package (own opencv_core: $own): $("$prefix/build-$own/consumer" "$frames")"
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++17 tests/consumer/consumer.cpp -o "$prefix/pc-consumer" \
  $(pkg-config --cflags --libs tobrik)
echo "check-install: pkg-config $(pkg-config --modversion tobrik): $("$prefix/pc-consumer" "$frames")"

cmake -S tests/consumer -B "$prefix/build-sub" -DTOBRIK_SOURCE="$PWD" >/dev/null
cmake --build "$prefix/build-sub" >/dev/null
echo "check-install: subproject: $("$prefix/build-sub/consumer" "$frames")"

# The Python module, where the build has one: installed as the README says
# (cmake --install --component python, here under a scratch DESTDIR), it
# imports from the site folder alone and fingerprints an image.
site=$(sed -n 's/^TOBRIK_PYTHON_DIR:PATH=//p' "$build/CMakeCache.txt")
if [[ -n $site ]]; then
  DESTDIR="$prefix/python" cmake --install "$build" --component python >/dev/null
  decoded=$(cd "$prefix" && PYTHONPATH="$prefix/python$site" /usr/bin/python3 -c '
import sys, tobrik
print(tobrik.__file__.startswith(sys.argv[1]), tobrik.fingerprints([sys.argv[2]])["decoded"][0])' \
    "$prefix/python" "$frames/frame_000.png")
  [[ $decoded == "True True" ]] ||
    die "the installed Python module did not import from $prefix/python$site or decode: $decoded"
  echo "check-install: the Python module installs into $site and imports from there"
fi
