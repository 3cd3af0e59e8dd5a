#!/usr/bin/env bash
# Duplicate searches on HD JPEGs, side by side in one run:
#
#   bash bench/jpeg1080.sh [frames|photographs|both] [IMAGES] [ROUNDS]
#                          (default both, 300 images, 5 rounds)
#
# Makes IMAGES JPEGs of 1920 x 1080 at quality 90 from Debian's
# python3-skimage photographs (under the scratch directory, nothing kept):
# - frames: the frames of a few shots, IMAGES / 5 consecutive frames of one
#   photograph each, the view panning a pixel or two a frame, fresh noise of
#   +-12 on every frame: every frame is a near duplicate of the next;
# - photographs: each image from the next photograph in turn, shifted at
#   random, noise of +-12: neighbours are different pictures.
# Then times, interleaved, the minimum of ROUNDS rounds: a full-decode
# Pillow script (bench/dhash.py: decode, MD5 of the pixels, difference
# hash), a Pillow script with Image.draft("L", (160, 120)) (the JPEG
# decoder's reduction, the floor of a decode), `foldReport -duplicates` on
# one thread and on all, and `foldReport -duplicates -fingerprints` of one
# fingerprintImages file.  Goals: one thread at least the draft script's
# rate; all threads at least 0.7 x cores x that rate; with the file at most
# a tenth of the time without.  Last, duplicatesBench verdicts: each image's
# difference hash beside its full decode's (the share at most 1 bit apart,
# goal 99%), the pairs within 4 bits gained and lost, and whether the exact
# groups are the full decodes' (JPEGs of equal pixels and other
# coefficients counted apart).  Beside them, the floor: libjpeg's own 1/8
# grey decode of the same files in C++ (duplicatesBench decode-floor: read,
# entropy decode, no hashing), one thread and all.  The load average of the
# machine heads each set's figures.  Needs Debian's /usr/bin/python3 with Pillow
# and numpy (python3-pil python3-numpy); skips with a line saying so
# without them.  SKIMAGE_DATA=<dir> takes the photographs from there.
set -euo pipefail
cd "$(dirname "$0")/.."
sets=${1:-both}
images=${2:-300}
rounds=${3:-5}
case $sets in
  frames | photographs) ;;
  both) sets="frames photographs" ;;
  *)
    echo "usage: bash bench/jpeg1080.sh [frames|photographs|both] [IMAGES] [ROUNDS]" >&2
    exit 2
    ;;
esac
python=/usr/bin/python3
if ! "$python" -c 'import PIL, numpy' >/dev/null 2>&1; then
  echo "jpeg1080: skipped, /usr/bin/python3 has no Pillow and numpy (python3-pil python3-numpy)"
  exit 0
fi
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
timer=$PWD/build/bench/benchTool
bench=$PWD/build/bench/duplicatesBench
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_jpeg1080_XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/photographs.sh
photos=$(photographs jpeg1080 "$work")

cat >"$work/make.py" <<'PY'
import glob, os, sys
import numpy
from PIL import Image
photos, out, kind, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sources = []
for path in sorted(glob.glob(photos + "/*.png") + glob.glob(photos + "/*.jpg")):
    try:
        with Image.open(path) as image:
            if min(image.size) >= 256:
                sources.append(image.convert("RGB"))
    except OSError:  # the package holds some files cut short
        pass
random = numpy.random.default_rng(24)
os.makedirs(out, exist_ok=True)
margin = 96
big = {}
def frame(source, dx, dy):
    if source not in big:
        big[source] = sources[source].resize((1920 + margin, 1080 + margin), Image.BILINEAR)
    pixels = numpy.asarray(big[source].crop((dx, dy, dx + 1920, dy + 1080)), dtype=numpy.int16)
    pixels = pixels + random.integers(-12, 13, pixels.shape)
    return Image.fromarray(pixels.clip(0, 255).astype(numpy.uint8))
shots = 5
for k in range(count):
    if kind == "frames":
        shot, t = k * shots // count, k - (k * shots // count) * (count // shots)
        source = (shot * 5) % len(sources)
        dx, dy = (t * 2) % margin, (t // 2) % margin  # a slow pan
        os.makedirs(f"{out}/shot{shot}", exist_ok=True)
        frame(source, dx, dy).save(f"{out}/shot{shot}/frame_{k:05d}.jpg", quality=90)
    else:
        dx, dy = random.integers(0, margin, 2)
        os.makedirs(f"{out}/set{k % 10}", exist_ok=True)
        frame(k % len(sources), dx, dy).save(f"{out}/set{k % 10}/photo_{k:05d}.jpg", quality=90)
        big.clear()
what = f"{shots} shots" if kind == "frames" else f"{len(sources)} photographs"
print(f"  {count} {kind} of 1920 x 1080 from {what}")
PY
cat >"$work/draft.py" <<'PY'
import sys, time
import xml.etree.ElementTree as ElementTree
import numpy
from PIL import Image
root = ElementTree.parse(sys.argv[1]).getroot()
directory = root.get("dir", "") + "/"
names = [image.get("name") for image in root.iter("Image")]
start = time.perf_counter()
for name in names:
    with Image.open(directory + name) as image:
        image.draft("L", (160, 120))
        small = numpy.asarray(image.convert("L").resize((9, 8), Image.BOX), dtype=numpy.int16)
        bits = (small[:, 1:] > small[:, :-1]).flatten()
seconds = time.perf_counter() - start
print("seconds=%.3f" % seconds)
PY

cores=$(nproc)
best() { sort -g "$1" | head -1; }
seconds() { sed -nE 's/.*seconds=([0-9.]+).*/\1/p'; }
for kind in $sets; do
  set=$work/$kind
  "$python" "$work/make.py" "$photos" "$set" "$kind" "$images"
  "$apps/makeImageSequence/makeImageSequence" "$set" "$work/$kind.xml" 2>/dev/null
  "$apps/makeFoldLabels/makeFoldLabels" "$work/$kind.xml" "$work/$kind.txt" >/dev/null 2>&1
  "$apps/fingerprintImages/fingerprintImages" "$work/$kind.xml" "$work/$kind.csv" 2>/dev/null
  report() {
    "$timer" time 1 -- "$apps/foldReport/foldReport" -duplicates "$@" \
      "$work/$kind.xml" "$work/$kind.txt" "$work/$kind.report" 2>"$work/stderr" | seconds
  }
  for f in full draft process one all cached cachedOne floorOne floorAll; do
    : >"$work/$f"
  done
  for round in $(seq "$rounds"); do
    "$python" bench/dhash.py "$work/$kind.xml" | seconds >>"$work/full"
    "$python" "$work/draft.py" "$work/$kind.xml" | seconds >>"$work/draft"
    # The draft script as a whole process (Python's start and imports too),
    # as the tools are timed.
    "$timer" time 1 -- "$python" "$work/draft.py" "$work/$kind.xml" |
      grep 'runs)' | seconds >>"$work/process"
    report -threads 1 >>"$work/one"
    report >>"$work/all"
    report -fingerprints "$work/$kind.csv" >>"$work/cached"
    report -threads 1 -fingerprints "$work/$kind.csv" >>"$work/cachedOne"
    "$bench" decode-floor "$work/$kind.xml" 1 | seconds >>"$work/floorOne"
    "$bench" decode-floor "$work/$kind.xml" "$cores" | seconds >>"$work/floorAll"
  done
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  decodedAgain=$(grep -c "decoded whole\|decoded again" "$work/stderr" || true)
  "$python" - "$images" "$cores" "$rounds" "$kind" "$decodedAgain" \
    "$(best "$work/full")" "$(best "$work/draft")" "$(best "$work/process")" \
    "$(best "$work/one")" "$(best "$work/all")" "$(best "$work/cached")" \
    "$(best "$work/cachedOne")" "$(best "$work/floorOne")" \
    "$(best "$work/floorAll")" "$load" <<'PY'
import sys
n, cores, rounds, kind, again = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
full, draft, process, one, every, cached, cachedOne, floorOne, floorAll = (
    float(s) for s in sys.argv[6:15])
load = sys.argv[15]
rate = lambda seconds: n / seconds
print(f"== {n} JPEG {kind} 1920 x 1080, images/s, min of {rounds} interleaved rounds, {cores} cores,"
      f" load average {load} after")
print(f"  libjpeg's own 1/8 grey decode (the floor), one thread     {rate(floorOne):7.0f}")
print(f"  the same, {cores} threads                                      {rate(floorAll):7.0f}"
      f"   {floorOne / floorAll:.1f}x one thread")
print(f"  Pillow full decode (bench/dhash.py), one core             {rate(full):7.0f}")
print(f"  Pillow draft('L', (160, 120)), one core, its loop alone   {rate(draft):7.0f}")
print(f"  the same draft script as a whole process                  {rate(process):7.0f}")
def verdict(value, goal):
    return "met" if value >= goal else "MISSED by %.0f%%" % (100 * (1 - value / goal))
print(f"  foldReport -duplicates -threads 1 (whole process)         {rate(one):7.0f}"
      f"   {rate(one) / rate(draft):.2f}x the loop, goal >= 1.0x: {verdict(rate(one), rate(draft))};"
      f" {rate(one) / rate(process):.2f}x the process; {rate(one) / rate(floorOne):.2f}x the floor")
goal = 0.7 * cores * rate(draft)
print(f"  foldReport -duplicates, {cores} threads                       {rate(every):7.0f}"
      f"   goal >= {goal:.0f} (0.7 x {cores} x the loop): {verdict(rate(every), goal)};"
      f" {rate(every) / rate(floorAll):.2f}x the floor, {one / every:.1f}x one thread")
for threads, withFile, without in (("1 thread", cachedOne, one), (f"{cores} threads", cached, every)):
    share = withFile / without
    print(f"  -fingerprints of one file, {threads}: {withFile:.3f} s against {without:.3f} s"
          f" without, {share:.3f}x, goal <= 0.1x: {'met' if share <= 0.1 else 'MISSED'}")
if again != "0":
    print("  (images decoded with the file: see its --- lines)")
PY
  "$bench" verdicts "$work/$kind.xml" 4 "$cores" | sed 's/^/  /' || true
done
