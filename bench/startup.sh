#!/usr/bin/env bash
# Start-up of the tools and the memory of foldReport -perImage:
#
#   bash bench/startup.sh [rounds]     (default 5)
#
# A tiny input (two images): makeFoldLabels, foldReport and
# fingerprintImages (one PNG) against crossSplit, whose start-up is the
# floor (it links no image codec); goal: each at most 10 ms.  A million
# names in 1,000 folders: makeFoldLabels with the default key and with
# -sceneKey against crossSplit on the same names; goal: at most 0.8 x and
# 1.0 x crossSplit.  foldReport -perImage of 200,000 images in 1,000 folds
# (a 790 MB table): its peak memory, which holds the table's pieces only.
# The commands run in turn, A B A B, `rounds` times; each line gives the
# median wall time and the largest peak resident size.  TMPDIR is where the
# inputs and outputs go (/dev/shm keeps the disk out of the figures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
apps=$PWD/build/apps
timer=$PWD/build/bench/benchTool
rounds=${1:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_startup_XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$timer" gen-sequence tiny.xml 2 2 >/dev/null
"$timer" gen-labels tiny.txt 2 2 2 >/dev/null
mkdir -p out/fold1 out/fold2 png/a
cp "$OLDPWD/examples/frames/clip_01/"*.png png/a/
"$apps/makeImageSequence/makeImageSequence" png png.xml 2>/dev/null

"$timer" gen-sequence million.xml 1000000 1000 >/dev/null
"$timer" gen-labels million.txt 1000000 1000 5 >/dev/null
mkdir -p million-out
for k in 1 2 3 4 5; do mkdir -p "million-out/fold$k"; done
"$timer" gen-sequence table.xml 200000 2000 >/dev/null
"$timer" gen-labels table.txt 200000 2000 1000 >/dev/null

run() { "$timer" time 1 -- "$@"; }
for ((round = 1; round <= rounds; ++round)); do
  {
    echo "crossSplit-tiny $(run "$apps/crossSplit/crossSplit" tiny.xml tiny.txt out)"
    echo "makeFoldLabels-tiny $(run "$apps/makeFoldLabels/makeFoldLabels" -folds 2 tiny.xml m.txt)"
    echo "foldReport-tiny $(run "$apps/foldReport/foldReport" tiny.xml tiny.txt r)"
    echo "fingerprintImages-tiny $(run "$apps/fingerprintImages/fingerprintImages" png.xml p.csv)"
    echo "crossSplit-1M $(run "$apps/crossSplit/crossSplit" million.xml million.txt million-out)"
    echo "makeFoldLabels-1M $(run "$apps/makeFoldLabels/makeFoldLabels" million.xml m1.txt)"
    echo "makeFoldLabels-sceneKey-1M $(run "$apps/makeFoldLabels/makeFoldLabels" -sceneKey '^([^/]*)/' million.xml m2.txt)"
    echo "foldReport-perImage-200k $(run "$apps/foldReport/foldReport" -perImage table.xml table.txt t)"
  } 2>/dev/null
done >times.txt
while read -r name; do
  grep "^$name " times.txt | sed 's/.*seconds=\([0-9.]*\).*/\1/' | sort -n >one.txt
  median=$(sed -n "$(( ($(wc -l <one.txt) + 1) / 2 ))p" one.txt)
  peak=$(grep "^$name " times.txt | sed 's/.*peak_mb=\([0-9.]*\).*/\1/' | sort -n | tail -1)
  printf '%-28s median %s s  peak %s MB\n' "$name" "$median" "$peak"
done < <(cut -d' ' -f1 times.txt | awk '!seen[$0]++')
