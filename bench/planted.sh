#!/usr/bin/env bash
# Duplicates a user can act on, on real photographs (Debian's python3-skimage,
# fetched with apt-get download and unpacked under the scratch directory;
# nothing of it is kept):
#
#   bash bench/planted.sh [leaks|cache]...   (default: both)
#
# leaks: every photograph with an exact, a resized, a recompressed and a
#   brightened copy, each in a scene of its own, plus 500 black frames and 40
#   icons drawn only in alpha.  makeFoldLabels -duplicates, then foldReport
#   -duplicates at the same -hamming: 0 exact and 0 near leaks in every fold,
#   the blank images counted and in no pair, and every planted pair listed in
#   grouped.duplicates.csv.  A plain makeFoldLabels is shown beside it, with
#   the leaks it leaves.
# cache: 20000 JPEG crops of the photographs; foldReport -duplicates that
#   decodes, beside the same with -fingerprints of fingerprintImages, min of
#   5 rounds each (goal: cached at most a tenth), and the report from three
#   -part files compared with the one from the whole file.
#
# SKIMAGE_DATA=<dir> takes the photographs from there instead; HAMMING=D
# (default 4) is the distance.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
plant=$PWD/build/bench/plantDuplicates
timer=$PWD/build/bench/benchTool
hamming=${HAMMING:-4}
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_planted_XXXXXX")
trap 'rm -rf "$work"' EXIT

source bench/photographs.sh
photos=$(photographs planted "$work")

# Sums the leaks of a report and the blank images it counted.
summary() {
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
exact = [f["exactDuplicateLeaks"]["count"] for f in r["perFold"]]
near = [f["nearDuplicateLeaks"]["count"] for f in r["perFold"]]
print(f"exact leaks per fold {exact}, near leaks per fold {near}, "
      f"blank images {r['blankImages']['count']}")
PY
}

leaks() {
  echo "== planted duplicates in photographs, -hamming $hamming"
  local set=$work/planted
  mkdir -p "$set"
  "$plant" planted "$photos" "$set/images" 2>/dev/null | sed 's/^/  /'
  "$apps/makeImageSequence/makeImageSequence" "$set/images" "$set/seq.xml" 2>/dev/null
  "$apps/makeFoldLabels/makeFoldLabels" "$set/seq.xml" "$set/plain.txt" >/dev/null 2>&1
  "$apps/foldReport/foldReport" -duplicates -hamming "$hamming" "$set/seq.xml" \
    "$set/plain.txt" "$set/plain" >/dev/null 2>&1
  echo "  scenes by directory: $(summary "$set/plain.json")"
  "$apps/makeFoldLabels/makeFoldLabels" -duplicates -hamming "$hamming" \
    "$set/seq.xml" "$set/grouped.txt" 2>/dev/null | grep -E '^(duplicates|largest|[0-9]+ blank)' | sed 's/^/  /'
  "$apps/foldReport/foldReport" -duplicates -hamming "$hamming" "$set/seq.xml" \
    "$set/grouped.txt" "$set/grouped" >/dev/null 2>&1
  echo "  makeFoldLabels -duplicates: $(summary "$set/grouped.json")"
  python3 - "$set/grouped.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
ok = all(f["exactDuplicateLeaks"]["count"] == 0 and
         f["nearDuplicateLeaks"]["count"] == 0 for f in r["perFold"])
print("  no leak in any fold:", "yes" if ok else "NO")
sys.exit(0 if ok else 1)
PY
  python3 - "$set/grouped.duplicates.csv" "$set/images" <<'PY'
import csv, os, sys
# Every photograph with each of its four copies: the exact one in its group,
# the others in a near pair of their groups.
group, pairs = {}, set()
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    for row in csv.DictReader(f):
        if row["kind"] == "image":
            group[row["name"]] = int(row["group"])
        elif row["group2"]:
            pairs.add((int(row["group"]), int(row["group2"])))
photos = [d[len("photo_"):] for d in os.listdir(sys.argv[2]) if d.startswith("photo_")]
missing = []
for k in photos:
    picture = f"photo_{k}/picture.png"
    for copy in (f"exact_{k}/copy.png", f"resized_{k}/half.png",
                 f"jpeg_{k}/q70.jpg", f"bright_{k}/plus12.png"):
        a, b = group.get(picture), group.get(copy)
        exact = copy.startswith("exact_")
        if a is None or b is None or (a != b if exact else (min(a, b), max(a, b)) not in pairs):
            missing.append(f"{picture} and {copy}")
print(f"  planted pairs in grouped.duplicates.csv: {4 * len(photos) - len(missing)} of {4 * len(photos)}"
      + ("" if not missing else " (missing: " + ", ".join(missing[:5]) + ")"))
sys.exit(0 if not missing else 1)
PY
}

cache() {
  local set=$work/crops images=20000
  mkdir -p "$set"
  echo "== $images JPEG crops, foldReport -duplicates decoding beside -fingerprints, min of 5 rounds"
  "$plant" crops "$photos" "$set/images" $images 2>/dev/null | sed 's/^/  /'
  "$apps/makeImageSequence/makeImageSequence" "$set/images" "$set/seq.xml" 2>/dev/null
  "$apps/makeFoldLabels/makeFoldLabels" "$set/seq.xml" "$set/labels.txt" >/dev/null 2>&1
  "$timer" time 1 -- "$apps/fingerprintImages/fingerprintImages" "$set/seq.xml" \
    "$set/whole.csv" 2>/dev/null | sed 's/^/  fingerprintImages: /'
  for k in 1 2 3; do
    "$apps/fingerprintImages/fingerprintImages" -part $k/3 "$set/seq.xml" \
      "$set/part$k.csv" 2>/dev/null
  done
  local report=$apps/foldReport/foldReport
  : >"$set/uncached" && : >"$set/cached"
  for round in 1 2 3 4 5; do
    "$timer" time 1 -- "$report" -duplicates "$set/seq.xml" "$set/labels.txt" \
      "$set/decoded" 2>/dev/null | grep seconds= >>"$set/uncached"
    "$timer" time 1 -- "$report" -duplicates -fingerprints "$set/whole.csv" \
      "$set/seq.xml" "$set/labels.txt" "$set/cached" 2>/dev/null | grep seconds= >>"$set/cached"
  done
  local u c
  u=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' "$set/uncached" | sort -g | head -1)
  c=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' "$set/cached" | sort -g | head -1)
  awk -v u="$u" -v c="$c" 'BEGIN {
    printf "  %-44s %8.3f s\n  %-44s %8.3f s\n", "foldReport -duplicates (decoding)", u,
      "foldReport -duplicates -fingerprints whole.csv", c
    printf "  cached / uncached = %.3f (goal at most 0.1)\n", c / u }'
  "$report" -duplicates -fingerprints "$set/part1.csv,$set/part2.csv,$set/part3.csv" \
    "$set/seq.xml" "$set/labels.txt" "$set/parts" >/dev/null 2>&1
  if cmp -s "$set/parts.json" "$set/cached.json" && cmp -s "$set/parts.png" "$set/cached.png" &&
     cmp -s "$set/decoded.json" "$set/cached.json"; then
    echo "  report from -part 1/3, 2/3, 3/3 = from the whole file = decoded: byte for byte"
  else
    echo "  report from the parts DIFFERS" && exit 1
  fi
}

modes=("$@")
[[ ${#modes[@]} -gt 0 ]] || modes=(leaks cache)
for mode in "${modes[@]}"; do
  case $mode in
    leaks | cache) "$mode" ;;
    *) echo "usage: bash bench/planted.sh [leaks|cache]..." >&2; exit 255 ;;
  esac
done
