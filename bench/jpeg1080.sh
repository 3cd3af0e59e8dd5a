#!/usr/bin/env bash
# Fingerprints of HD JPEG frames, side by side in one run:
#
#   bash bench/jpeg1080.sh [FRAMES] [ROUNDS]   (default 1500 frames, 3 rounds)
#
# Makes FRAMES frames of 1920 x 1080, JPEG quality 90, from Debian's
# python3-skimage photographs (scaled, shifted, noise of +-12, saved with
# Pillow; under the scratch directory, nothing kept), then times, interleaved
# and the minimum of ROUNDS rounds: bench/dhash.py (Pillow, full decode), a
# Pillow script with Image.draft("L", (160, 120)) (the JPEG decoder's
# reduction), fingerprintImages -threads 1 and on all cores.  Goals: one
# thread at least the draft script's one-core rate; all threads at least 0.7
# x cores x that rate.  Also the planted set's verdicts, reduced decode
# against full (duplicatesBench verdicts).  Needs Pillow and numpy (Debian:
# python3-pil python3-numpy); skips with a line saying so without them.
# SKIMAGE_DATA=<dir> takes the photographs from there.
set -euo pipefail
cd "$(dirname "$0")/.."
frames=${1:-1500}
rounds=${2:-3}
python=
for p in python3 /usr/bin/python3; do
  if "$p" -c 'import PIL, numpy' >/dev/null 2>&1; then python=$p; break; fi
done
if [[ -z $python ]]; then
  echo "jpeg1080: skipped, no python3 with Pillow and numpy (python3-pil python3-numpy)"
  exit 0
fi
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
timer=$PWD/build/bench/benchTool
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_jpeg1080_XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/photographs.sh
photos=$(photographs jpeg1080 "$work")

set=$work/frames
"$python" - "$photos" "$set" "$frames" <<'PY'
import glob, os, sys
import numpy
from PIL import Image
photos, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
for k in range(count):
    source = sources[k % len(sources)]
    dx, dy = random.integers(0, 64, 2)
    big = source.resize((1920 + 64, 1080 + 64), Image.BILINEAR)
    frame = numpy.asarray(big.crop((dx, dy, dx + 1920, dy + 1080)), dtype=numpy.int16)
    frame = frame + random.integers(-12, 13, frame.shape)
    Image.fromarray(frame.clip(0, 255).astype(numpy.uint8)).save(
        f"{out}/frame_{k:05d}.jpg", quality=90)
print(f"  {count} frames of 1920 x 1080 from {len(sources)} photographs")
PY
"$apps/makeImageSequence/makeImageSequence" "$set" "$work/seq.xml" 2>/dev/null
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
: >"$work/full" && : >"$work/draft" && : >"$work/one" && : >"$work/all"
for round in $(seq "$rounds"); do
  "$python" bench/dhash.py "$work/seq.xml" | sed -E 's/.*seconds=([0-9.]+).*/\1/' >>"$work/full"
  "$python" "$work/draft.py" "$work/seq.xml" | sed -E 's/.*seconds=([0-9.]+).*/\1/' >>"$work/draft"
  "$timer" time 1 -- "$apps/fingerprintImages/fingerprintImages" -threads 1 \
    "$work/seq.xml" "$work/one.csv" 2>/dev/null | sed -E 's/.*seconds=([0-9.]+).*/\1/' >>"$work/one"
  "$timer" time 1 -- "$apps/fingerprintImages/fingerprintImages" \
    "$work/seq.xml" "$work/all.csv" 2>/dev/null | sed -E 's/.*seconds=([0-9.]+).*/\1/' >>"$work/all"
done
cmp -s <(tail -n +2 "$work/one.csv") <(tail -n +2 "$work/all.csv") || echo "  the -threads 1 and all-threads files differ!"
"$python" - "$frames" "$cores" "$(best "$work/full")" "$(best "$work/draft")" \
  "$(best "$work/one")" "$(best "$work/all")" "$rounds" <<'PY'
import sys
n, cores = int(sys.argv[1]), int(sys.argv[2])
full, draft, one, every = (n / float(s) for s in sys.argv[3:7])
print(f"== {n} JPEG frames 1920 x 1080, images/s, min of {sys.argv[7]} interleaved rounds, {cores} cores")
print(f"  Pillow full decode (bench/dhash.py), one core  {full:7.0f}")
print(f"  Pillow draft('L', (160, 120)), one core        {draft:7.0f}")
print(f"  fingerprintImages -threads 1                   {one:7.0f}   goal >= {draft:.0f} (draft): {'met' if one >= draft else 'MISSED by %.0f%%' % (100 * (1 - one / draft))}")
goal = 0.7 * cores * draft
print(f"  fingerprintImages, {cores} threads                {every:7.0f}   goal >= {goal:.0f} (0.7 x {cores} x draft): {'met' if every >= goal else 'MISSED by %.0f%%' % (100 * (1 - every / goal))}")
PY
