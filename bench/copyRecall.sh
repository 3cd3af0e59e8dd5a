#!/usr/bin/env bash
# How many edited copies of real photographs the duplicate search finds,
# and whether it pairs different photographs (Debian's python3-skimage,
# fetched with apt-get download and unpacked under the scratch directory;
# nothing of it is kept):
#
#   bash bench/copyRecall.sh
#
# Every photograph of at least 128 pixels a side stands in a scene of its
# own, and each kind of copy in another: half size, JPEG quality 60,
# brighter by 20, 3% and 10% cut off every side, mirrored left-right and
# top-bottom, turned 90, 180 and 270 degrees.  foldReport -duplicates runs
# without and with -anyOrientation; per kind the table gives the copies
# found (in the original's exact group, or a near pair with it), and below
# it the pairs between two different photographs, which should be none.
#
# SKIMAGE_DATA=<dir> takes the photographs from there instead; HAMMING=D
# (default 4) is the distance.  Needs /usr/bin/python3 with numpy and
# OpenCV (python3-numpy, python3-opencv; scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
hamming=${HAMMING:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_recall_XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

source bench/photographs.sh
photos=$(photographs copyRecall "$work")

/usr/bin/python3 - "$photos" "$work/images" <<'PY'
import glob, os, sys
import cv2
import numpy as np

source, target = sys.argv[1], sys.argv[2]
def cut(image, share):
    h, w = image.shape[:2]
    dy, dx = round(h * share), round(w * share)
    return image[dy:h - dy, dx:w - dx]
kinds = {
    "half": lambda m: cv2.resize(m, (m.shape[1] // 2, m.shape[0] // 2),
                                 interpolation=cv2.INTER_AREA),
    "jpeg60": None,
    "brighter": lambda m: cv2.add(m, np.full_like(m, 20)),
    "crop3": lambda m: cut(m, 0.03),
    "crop10": lambda m: cut(m, 0.10),
    "mirrored": lambda m: cv2.flip(m, 1),
    "mirrored top-bottom": lambda m: cv2.flip(m, 0),
    "turned 90": lambda m: cv2.rotate(m, cv2.ROTATE_90_CLOCKWISE),
    "turned 180": lambda m: cv2.rotate(m, cv2.ROTATE_180),
    "turned 270": lambda m: cv2.rotate(m, cv2.ROTATE_90_COUNTERCLOCKWISE),
}
count = 0
for path in sorted(glob.glob(os.path.join(source, "*"))):
    if not path.lower().endswith((".png", ".jpg", ".jpeg")):
        continue
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None or min(image.shape[:2]) < 128:
        continue
    name = os.path.splitext(os.path.basename(path))[0]
    os.makedirs(os.path.join(target, "original"), exist_ok=True)
    cv2.imwrite(os.path.join(target, "original", name + ".png"), image)
    for kind, make in kinds.items():
        folder = os.path.join(target, kind.replace(" ", "_"))
        os.makedirs(folder, exist_ok=True)
        if make is None:
            cv2.imwrite(os.path.join(folder, name + ".jpg"), image,
                        [cv2.IMWRITE_JPEG_QUALITY, 60])
        else:
            cv2.imwrite(os.path.join(folder, name + ".png"), make(image))
    count += 1
print(f"{count} photographs, {count * (len(kinds) + 1)} images")
PY

cd "$work"
"$apps/makeImageSequence/makeImageSequence" images seq.xml 2>/dev/null
"$apps/makeFoldLabels/makeFoldLabels" -folds 2 seq.xml labels.txt >/dev/null 2>&1
"$apps/foldReport/foldReport" -duplicates -hamming "$hamming" seq.xml \
  labels.txt plain >/dev/null 2>&1
"$apps/foldReport/foldReport" -duplicates -anyOrientation -hamming "$hamming" \
  seq.xml labels.txt any >/dev/null 2>&1

/usr/bin/python3 - plain.duplicates.csv any.duplicates.csv <<'PY'
import csv, sys
from collections import defaultdict

def pairs_of(path):
    """The image pairs (index sets) the file says are copies."""
    members = defaultdict(list)  # group -> [(index, name)]
    near = []
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row["kind"] == "image":
                members[int(row["group"])].append(row["name"])
            elif row["group2"]:
                near.append((int(row["group"]), int(row["group2"])))
    found = set()
    for names in members.values():
        for a in names:
            for b in names:
                if a < b:
                    found.add((a, b))
    for g, h in near:
        for a in members[g]:
            for b in members[h]:
                found.add((min(a, b), max(a, b)))
    return found

def photo(name):
    # skimage's chessboard_GRAY and chessboard_RGB are one picture, in grey
    # and in colour: a true pair, not one of two photographs.
    key = name.split("/", 1)[1].rsplit(".", 1)[0]
    return key[:-len("_GRAY")] if key.endswith("_GRAY") else (
        key[:-len("_RGB")] if key.endswith("_RGB") else key)

plain, turned = pairs_of(sys.argv[1]), pairs_of(sys.argv[2])
kinds = ["half", "jpeg60", "brighter", "crop3", "crop10", "mirrored",
         "mirrored_top-bottom", "turned_90", "turned_180", "turned_270"]
import os
photos = sorted(os.path.splitext(n)[0] for n in os.listdir("images/original"))
print(f"{'copy':22s} {'plain':>8s} {'-anyOrientation':>16s}")
for kind in kinds:
    counts = []
    for found in (plain, turned):
        hit = 0
        for p in photos:
            original = f"original/{p}.png"
            copy = f"{kind}/{p}." + ("jpg" if kind == "jpeg60" else "png")
            if (min(original, copy), max(original, copy)) in found:
                hit += 1
        counts.append(f"{hit}/{len(photos)}")
    print(f"{kind.replace('_', ' '):22s} {counts[0]:>8s} {counts[1]:>16s}")
for label, found in (("plain", plain), ("-anyOrientation", turned)):
    wrong = sorted(p for p in found if photo(p[0]) != photo(p[1]))
    print(f"pairs of different photographs, {label}: {len(wrong)}")
    for a, b in wrong[:10]:
        print(f"  {a} ~ {b}")
new = sorted(p for p in turned - plain if photo(p[0]) != photo(p[1]))
print(f"pairs of different photographs only with -anyOrientation: {len(new)}")
PY
