#!/usr/bin/env bash
# makeFoldLabels -duplicates on real icons: downloads Debian's icon themes
# (default: adwaita-icon-theme, tango-icon-theme, oxygen-icon-theme) with
# apt-get download, unpacks them under a scratch directory (removed at the
# end; nothing is kept), fingerprints the PNGs once, and makes folds for
# k = 3, 5 and 10 with two scene keys:
#   theme/size   <theme>[/base]/<W>x<H>: '^(.*/[0-9]+x[0-9]+)/'
#   file name    the icon's file name:   '([^/]+)$'
# Per run it prints each fold's test share, the largest group, the kept
# leaks (and the first few of the -keptLeaks list), any warning, and checks
# that foldReport -duplicates counts in each fold exactly the kept leaks that
# straddle it, near pairs and exact copies apart, and that the groups and
# kept leaks are those of a model apart from the tool (bench/join_model.py)
# at the limits the run names.  Status 1 when a fold's test share is more
# than 2 points off 1/k or a count or the model differs.
#
#   bench/iconFolds.sh [package...]     (BUILD: the build directory, build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
  packages=(adwaita-icon-theme tango-icon-theme oxygen-icon-theme)
fi
tools=$build/apps
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_iconfolds_XXXXXX")
trap 'rm -rf "$work"' EXIT
source bench/debianPackages.sh
unpackPackages iconFolds "$work" "$work/tree" "${packages[@]}"
icons=$work/tree/usr/share/icons
"$tools/makeImageSequence/makeImageSequence" -ext png "$icons" "$work/icons.xml" \
  2>/dev/null
"$tools/fingerprintImages/fingerprintImages" "$work/icons.xml" "$work/prints.csv" \
  2>"$work/log"
tail -n 1 "$work/log"

status=0
for scenes in theme/size filename; do
  case $scenes in
    theme/size) key='^(.*/[0-9]+x[0-9]+)/' ;;
    filename) key='([^/]+)$' ;;
  esac
  for k in 3 5 10; do
    echo "== $scenes scenes, $k folds"
    if ! "$tools/makeFoldLabels/makeFoldLabels" -duplicates \
      -fingerprints "$work/prints.csv" -folds "$k" -sceneKey "$key" \
      -keptLeaks "$work/kept.csv" "$work/icons.xml" "$work/labels.txt" \
      >"$work/table" 2>"$work/log"; then
      cat "$work/log"
      status=1
      continue
    fi
    grep -v '^--- \|^-I- ' "$work/log" || true
    cat "$work/table"
    echo "first kept leaks:"
    sed -n 2,4p "$work/kept.csv"
    # The groups and kept leaks of an independent model at the run's limits.
    /usr/bin/python3 bench/join_model.py "$work/prints.csv" "$key" \
      "$work/table" "$work/labels.txt" "$work/kept.csv" || status=1
    # Each fold's share, and the kept leaks straddling each fold from the
    # list and the label file alone.
    "$tools/foldReport/foldReport" -duplicates -fingerprints "$work/prints.csv" \
      "$work/icons.xml" "$work/labels.txt" "$work/report" >/dev/null 2>&1
    /usr/bin/python3 - "$work" "$k" <<'EOF' || status=1
import csv, json, sys
work, k = sys.argv[1], int(sys.argv[2])
lines = open(work + "/labels.txt").read().split("\n")
fold_of = {}
for line in lines[1:]:
    if line:
        _, first, last, _, fold = (int(x) for x in line.split())
        for i in range(first, last + 1):
            fold_of[i] = fold - 1
n = len(fold_of)
# Equal pixels: the same exact fingerprint and difference hash.
with open(work + "/prints.csv", newline="", encoding="utf-8") as f:
    prints = [r for r in csv.reader(f) if r and not r[0].startswith("#")]
column = {name: at for at, name in enumerate(prints[0])}
picture = {int(r[0]): (r[column["exact"]], r[column["difference"]])
           for r in prints[1:]}
straddling = {"exact": [0] * k, "near": [0] * k}
with open(work + "/kept.csv", newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))[1:]
for row in rows:
    i, j = int(row[0]), int(row[2])
    a, b = fold_of[i], fold_of[j]
    if a != b:
        kind = "exact" if picture[i] == picture[j] else "near"
        straddling[kind][a] += 1
        straddling[kind][b] += 1
report = json.load(open(work + "/report.json"))
counted = {kind: [f[kind + "DuplicateLeaks"]["count"] for f in report["perFold"]]
           for kind in ("exact", "near")}
shares = [100 * list(fold_of.values()).count(f) / n for f in range(k)]
worst = max(abs(s - 100 / k) for s in shares)
print("test shares: %s (worst %.2f points off %.2f%%)" %
      (" ".join("%.1f" % s for s in shares), worst, 100 / k))
for kind in ("near", "exact"):
    print("kept %s leaks straddling each fold: %s; foldReport %s leaks: %s" %
          (kind, straddling[kind], kind, counted[kind]))
sys.exit(0 if worst <= 2 and straddling == counted else 1)
EOF
  done
done
exit $status
