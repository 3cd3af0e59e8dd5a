#!/usr/bin/env bash
# tobrik.fingerprints (the Python module) beside fingerprintImages on the
# same images, on real photographs (Debian's python3-skimage, fetched with
# apt-get download and unpacked under the scratch directory; nothing of it is
# kept):
#
#   bash bench/pythonPrints.sh [images]     (default 2000)
#
# The images are JPEG crops of the photographs, 100 per scene, and the
# planted set of bench/planted.sh (PNG photographs with exact, resized,
# recompressed and brightened copies, black frames, alpha-only icons).  For
# each, on one thread and on all: the file Python writes
# (write_fingerprints(fingerprints(..., complete=False))) must equal
# fingerprintImages' byte for byte; then on the crops both run in turn,
# A B A B, 5 rounds, and the minimum wall time of each is printed with their
# ratio (goal: Python at most 1.1 x the tool's): the Python call as a whole
# process (interpreter, numpy and module loads included) and the call
# itself, fingerprints() and write_fingerprints() timed inside the process,
# which is what a running Python program pays per call.
#
# SKIMAGE_DATA=<dir> takes the photographs from there instead; TMPDIR where
# the images go (/dev/shm keeps the disk out of the figures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
plant=$PWD/build/bench/plantDuplicates
timer=$PWD/build/bench/benchTool
images=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_pyprints_XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/photographs.sh
photos=$(photographs pythonPrints "$work")
all=$(nproc)

# Prints the seconds the call took.
python_prints() {  # <seq> <threads> <out>
  PYTHONPATH=$PWD/build/python /usr/bin/python3 -c '
import sys, time, tobrik
start = time.perf_counter()
prints = tobrik.fingerprints(tobrik.read_sequence(sys.argv[1]),
                             threads=int(sys.argv[2]), complete=False)
tobrik.write_fingerprints(sys.argv[3], prints)
print(time.perf_counter() - start)' "$@"
}

"$plant" crops "$photos" "$work/crops" "$images" >/dev/null 2>&1
"$plant" planted "$photos" "$work/planted" >/dev/null 2>&1
for set in crops planted; do
  "$apps/makeImageSequence/makeImageSequence" "$work/$set" "$work/$set.xml" 2>/dev/null
  count=$(grep -c '<Image ' "$work/$set.xml")
  for threads in 1 "$all"; do
    "$apps/fingerprintImages/fingerprintImages" -threads "$threads" \
      "$work/$set.xml" "$work/tool.csv" 2>/dev/null
    python_prints "$work/$set.xml" "$threads" "$work/python.csv" >/dev/null
    if cmp -s "$work/tool.csv" "$work/python.csv"; then
      echo "== $set ($count images), $threads thread(s): tobrik.fingerprints = fingerprintImages, entry for entry"
    else
      echo "== $set ($count images), $threads thread(s): the files DIFFER"
      diff "$work/tool.csv" "$work/python.csv" | head -5
      exit 1
    fi
  done
done

export -f python_prints
for threads in 1 "$all"; do
  : >"$work/a" && : >"$work/b" && : >"$work/c"
  for round in 1 2 3 4 5; do
    "$timer" time 1 -- "$apps/fingerprintImages/fingerprintImages" -threads "$threads" \
      "$work/crops.xml" "$work/tool.csv" 2>/dev/null | grep seconds= >>"$work/a"
    "$timer" time 1 -- bash -c "python_prints $work/crops.xml $threads $work/python.csv" \
      2>/dev/null | grep seconds= >>"$work/b"
    python_prints "$work/crops.xml" "$threads" "$work/python.csv" | sed 's/^/seconds=/' >>"$work/c"
  done
  least() { sed -E 's/.*seconds=([0-9.]+).*/\1/' "$1" | sort -g | head -1; }
  awk -v a="$(least "$work/a")" -v b="$(least "$work/b")" -v c="$(least "$work/c")" \
    -v t="$threads" -v n="$images" 'BEGIN {
    printf "  %d crops, %3d thread(s): fingerprintImages %6.3f s; tobrik.fingerprints: the call %6.3f s (ratio %.3f), the process %6.3f s (ratio %.3f); goal at most 1.1\n",
      n, t, a, c, c / a, b, b / a }'
done
