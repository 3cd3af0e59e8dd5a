#!/usr/bin/env bash
# Benchmarks the image sequence file and crossSplit on a million images.
#
#   bash bench/run.sh [sequence|crosssplit|tools|startup|hostile]...   (default: all)
#
# Inputs and outputs go to a scratch directory under ${TMPDIR:-/tmp}, which is
# removed at the end; about 1 GB of free space is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
tool=build/bench/benchTool
split=$PWD/build/apps/crossSplit/crossSplit
runs=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
images=1000000

sequence() {
  echo "== image sequence file: $images names"
  $tool gen-sequence "$work/seq.xml" $images 100
  echo "file_mb=$(( $(stat -c %s "$work/seq.xml") / 1048576 ))"
  for i in $(seq "$runs"); do $tool parse "$work/seq.xml"; done
  for i in $(seq "$runs"); do $tool load "$work/seq.xml"; done
  for i in $(seq "$runs"); do $tool write "$work/seq.xml" "$work/copy.xml"; done
  cmp "$work/seq.xml" "$work/copy.xml" >/dev/null 2>&1 ||
    echo "(the copy differs only in its directory: dir gains a \"/\")"
  rm -f "$work/copy.xml"
}

crosssplit() {
  $tool gen-sequence "$work/seq.xml" $images 100
  for scenes in 100 100000; do
    echo "== crossSplit: $images images, $scenes scenes, 10 folds"
    $tool gen-labels "$work/labels.txt" $images $scenes 10
    rm -rf "$work/out" && mkdir "$work/out"
    echo -n "crossSplit: "
    $tool time "$runs" -- "$split" -createDir "$work/seq.xml" \
      "$work/labels.txt" "$work/out"
    echo "output_mb=$(( $(du -sb "$work/out" | cut -f1) / 1048576 ))"
    echo -n "the fold audit within it, alone: "
    $tool audit "$work/seq.xml" "$work/labels.txt"
    echo -n "floor, cat of the same output bytes: "
    $tool time "$runs" -- sh -c "cat $work/out/*/*.xml > $work/floor.bin"
    rm -rf "$work/out" "$work/floor.bin"
  done
}

tools() {
  # The tree lives on tmpfs when there is one: a million empty files.
  local shm=/dev/shm
  [[ -d $shm && -w $shm ]] || shm=$work
  tree=$(mktemp -d "$shm/tobrik_tree_XXXXXX")
  trap 'rm -rf "$work" "${tree:-}"' EXIT
  echo "== from frames to folds: $images images in 10000 scenes"
  $tool gen-tree "$tree/frames" $images 10000
  $tool gen-sequence "$work/seq.xml" $images 10000
  $tool gen-labels "$work/labels.txt" $images 10000 10
  local bin=$PWD/build/apps
  rm -rf "$work/out" && mkdir "$work/out"
  for i in $(seq "$runs"); do
    echo -n "find -type f: "
    $tool time 1 -- find "$tree/frames" -type f
    echo -n "makeImageSequence: "
    $tool time 1 -- "$bin/makeImageSequence/makeImageSequence" "$tree/frames" "$work/made.xml"
    echo -n "crossSplit, 10 folds: "
    $tool time 1 -- "$split" -createDir "$work/seq.xml" "$work/labels.txt" "$work/out"
    echo -n "makeFoldLabels, default key: "
    $tool time 1 -- "$bin/makeFoldLabels/makeFoldLabels" -folds 10 "$work/seq.xml" "$work/made.txt"
    echo -n "makeFoldLabels, -sceneKey 'clip_([0-9]+)': "
    $tool time 1 -- "$bin/makeFoldLabels/makeFoldLabels" -folds 10 -sceneKey 'clip_([0-9]+)' "$work/seq.xml" "$work/made.txt"
  done
  echo "names_mb=$(( $(stat -c %s "$work/seq.xml") / 1048576 )) (the file; names are about 60% of it)"
  rm -rf "$tree" "$work/out"
}

startup() {
  echo "== crossSplit start-up on a tiny input"
  echo "2 2  0 0 5 1 1  0 6 11 1 2" > "$work/tiny.txt"
  mkdir -p "$work/tiny"
  echo -n "crossSplit: "
  $tool time 20 -- "$split" -createDir examples/images.xml "$work/tiny.txt" "$work/tiny"
}

hostile() {
  echo "== hostile image sequence files (each must be refused or harmless at once)"
  for f in tests/data/hostile/*.xml; do
    echo -n "$(basename "$f"): "
    (cd tests/data/hostile && "$OLDPWD/$tool" load "$(basename "$f")" 2>&1 | tr '\n' ' ') || true
    echo
  done
}

for part in "${@:-sequence crosssplit tools startup hostile}"; do
  for p in $part; do $p; done
done
