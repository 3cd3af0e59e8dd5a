#!/usr/bin/env bash
# Benchmarks the image sequence file and crossSplit on a million images.
#
#   bash bench/run.sh [sequence|crosssplit|report|perimage|duplicates|leakpage|folds|scale|tools|scenekey|startup|wide|hostile|large]...
#   (default: all but scale and large)
#
# Inputs and outputs go to a scratch directory under ${TMPDIR:-/tmp}, which is
# removed at the end; about 1 GB of free space is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
tool=build/bench/benchTool
split=$PWD/build/apps/crossSplit/crossSplit
runs=${RUNS:-3}
rounds=$(( runs < 5 ? 5 : runs ))  # side-by-side comparisons: at least 5
work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_bench_XXXXXX")
fast=$work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  fast=$(mktemp -d /dev/shm/tobrik_bench_XXXXXX)
fi
trap 'rm -rf "$work" "$fast"' EXIT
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

# The minimum of the "seconds=" (or "min") figure in each line of a file.
min_of() { sed -E 's/.*\(min ([0-9.]+).*/\1/; s/.*seconds=([0-9.]+).*/\1/' "$1" | sort -g | head -1; }
max_peak() { sed -nE 's/.*peak_mb=([0-9.]+).*/\1/p' "$1" | sort -g | tail -1; }
# The resident size of the loaded input (benchTool load), without what the
# reading itself held for a moment.
loaded() { sed -nE 's/.*loaded_mb=([0-9.]+).*/\1/p' "$1" | tail -1; }

# crossSplit beside its floors, in interleaved rounds: a bare expat parse of
# the input and a serial write of the same output bytes from one buffer.
# Every run writes into a fresh output folder.
split_vs_floor() {  # SEQ LABELS PLACE
  local seq=$1 labels=$2 place=$3 log
  log=$(mktemp -d "$work/log_XXXXXX")
  for i in $(seq "$rounds"); do
    rm -rf "$place/out" "$place/floor" && mkdir "$place/out"
    $tool time 1 -- "$split" -createDir "$seq" "$labels" "$place/out" >>"$log/split"
    $tool parse "$seq" >>"$log/parse"
    $tool write-floor "$place/out" "$place/floor" >>"$log/write"
  done
  $tool load "$seq" >"$log/load"
  local s p w
  s=$(min_of "$log/split"); p=$(min_of "$log/parse"); w=$(min_of "$log/write")
  printf '  %-34s %7.3f s  peak %6.1f MB\n' crossSplit "$s" "$(max_peak "$log/split")"
  printf '  %-34s %7.3f s\n' "floor: bare expat parse" "$p" \
    "floor: serial write from one buffer" "$w"
  awk -v s="$s" -v p="$p" -v w="$w" -v peak="$(max_peak "$log/split")" \
    -v input="$(loaded "$log/load")" -v mb="$(du -sm "$place/out" | cut -f1)" 'BEGIN {
      printf "  crossSplit / (parse + write) = %.2fx (goal at most 1.25x); output %d MB\n", s / (p + w), mb
      printf "  peak - loaded input (%.1f MB) = %.1f MB (goal at most 64 MB)\n", input, peak - input }'
  rm -rf "$place/out" "$place/floor" "$log"
}

# Output on tmpfs when there is one ($fast), and on the disk under the
# scratch folder.
places() {
  [[ $fast == "$work" ]] || echo "$fast"
  echo "$work"
}

crosssplit() {
  $tool gen-sequence "$work/seq.xml" $images 100
  for place in $(places); do
    for scenes in 100 100000; do
      echo "== crossSplit: $images images, $scenes scenes, 10 folds, output under $place, min of $rounds rounds"
      $tool gen-labels "$work/labels.txt" $images $scenes 10
      split_vs_floor "$work/seq.xml" "$work/labels.txt" "$place"
      echo -n "  the fold audit within it, alone: "
      $tool audit "$work/seq.xml" "$work/labels.txt"
    done
  done
  # Sorted names take the audit's neighbour comparison; shuffled ones its
  # hash table.
  $tool gen-sequence "$work/shuffled.xml" $images 100 shuffled
  $tool gen-labels "$work/labels.txt" $images 100 10
  echo -n "== the fold audit on sorted names: "
  $tool audit "$work/seq.xml" "$work/labels.txt"
  echo -n "== the fold audit on shuffled names: "
  $tool audit "$work/shuffled.xml" "$work/labels.txt"
  rm -f "$work/shuffled.xml"
}

# foldReport beside crossSplit on the same input, in interleaved rounds.
report() {
  local report=$PWD/build/apps/foldReport/foldReport log
  $tool gen-sequence "$work/seq.xml" $images 100
  $tool load "$work/seq.xml" >"$work/load.txt"
  for scenes in 100 100000; do
    echo "== foldReport: $images images, $scenes scenes, 10 folds, min of $rounds rounds"
    $tool gen-labels "$work/labels.txt" $images $scenes 10
    log=$(mktemp -d "$work/log_XXXXXX")
    for i in $(seq "$rounds"); do
      rm -rf "$fast/out" && mkdir "$fast/out"
      $tool time 1 -- "$split" -createDir "$work/seq.xml" "$work/labels.txt" "$fast/out" >>"$log/split"
      $tool time 1 -- "$report" "$work/seq.xml" "$work/labels.txt" "$fast/report" >>"$log/report"
    done
    local s r
    s=$(min_of "$log/split"); r=$(min_of "$log/report")
    printf '  %-12s %7.3f s  peak %6.1f MB\n' crossSplit "$s" "$(max_peak "$log/split")" \
      foldReport "$r" "$(max_peak "$log/report")"
    awk -v s="$s" -v r="$r" -v peak="$(max_peak "$log/report")" \
      -v input="$(loaded "$work/load.txt")" 'BEGIN {
        printf "  foldReport / crossSplit = %.2fx (goal at most 0.5x)\n", r / s
        printf "  peak - loaded input (%.1f MB) = %.1f MB (goal at most 100 MB)\n", input, peak - input }'
    rm -rf "$log" "$fast/out" "$fast/report".*
  done
}

# foldReport with and without -perImage on the same input, in interleaved
# rounds: the CSV may cost at most a second more at 1M images.
perimage() {
  local report=$PWD/build/apps/foldReport/foldReport log
  $tool gen-sequence "$work/seq.xml" $images 100
  for scenes in 100 100000; do
    echo "== foldReport -perImage: $images images, $scenes scenes, 10 folds, min of $rounds rounds"
    $tool gen-labels "$work/labels.txt" $images $scenes 10
    log=$(mktemp -d "$work/log_XXXXXX")
    for i in $(seq "$rounds"); do
      $tool time 1 -- "$report" "$work/seq.xml" "$work/labels.txt" "$fast/report" >>"$log/plain"
      $tool time 1 -- "$report" -perImage "$work/seq.xml" "$work/labels.txt" "$fast/report" >>"$log/csv"
    done
    local p c
    p=$(min_of "$log/plain"); c=$(min_of "$log/csv")
    printf '  %-22s %7.3f s  peak %6.1f MB\n' foldReport "$p" "$(max_peak "$log/plain")" \
      "foldReport -perImage" "$c" "$(max_peak "$log/csv")"
    awk -v p="$p" -v c="$c" -v mb="$(( $(stat -c %s "$fast/report.csv") / 1048576 ))" 'BEGIN {
      printf "  -perImage adds %.3f s (goal at most 1 s); report.csv %d MB\n", c - p, mb }'
    rm -rf "$log" "$fast/report".*
  done
}

# foldReport -duplicates with and without -html on 100,000 images with about
# a million leaking pairs, the fingerprints from a file so that the figures
# are those of the leaks, the table and the page: the page's cost is its
# thumbnails and must not grow with the pairs.
leakpage() {
  local report=$PWD/build/apps/foldReport/foldReport apps=$PWD/build/apps
  local set=$fast/leaks log out
  mkdir -p "$set"
  build/bench/plantDuplicates leaks "$set/images" 100000 13 | sed 's/^/  /'
  "$apps/makeImageSequence/makeImageSequence" "$set/images" "$set/seq.xml" 2>/dev/null
  "$apps/makeFoldLabels/makeFoldLabels" "$set/seq.xml" "$set/labels.txt" >/dev/null 2>&1
  "$apps/fingerprintImages/fingerprintImages" "$set/seq.xml" "$set/prints.csv" 2>/dev/null
  for out in "$fast" "$work"; do
    echo "== foldReport -duplicates -html: 100000 images, 5 folds, report on $out, min of $rounds rounds"
    log=$(mktemp -d "$work/log_XXXXXX")
    for i in $(seq "$rounds"); do
      $tool time 1 -- "$report" -duplicates -fingerprints "$set/prints.csv" \
        "$set/seq.xml" "$set/labels.txt" "$out/plain" >>"$log/plain" 2>/dev/null
      $tool time 1 -- "$report" -duplicates -html -fingerprints "$set/prints.csv" \
        "$set/seq.xml" "$set/labels.txt" "$out/page" >>"$log/page" 2>/dev/null
    done
    local p h
    p=$(min_of "$log/plain"); h=$(min_of "$log/page")
    printf '  %-26s %7.3f s  peak %6.1f MB\n' "foldReport -duplicates" "$p" "$(max_peak "$log/plain")" \
      "foldReport -duplicates -html" "$h" "$(max_peak "$log/page")"
    awk -v p="$p" -v h="$h" -v page="$(stat -c %s "$out/page.html")" \
      -v csv="$(stat -c %s "$out/page.leaks.csv")" -v lines="$(wc -l <"$out/page.leaks.csv")" 'BEGIN {
      printf "  -html adds %.3f s (goal at most 2 s); page.html %.1f MB (goal under 20 MB)\n", h - p, page / 1048576
      printf "  page.leaks.csv: %d pairs, %.1f MB (%.0f bytes a pair)\n", lines - 1, csv / 1048576, csv / (lines - 1) }'
    rm -rf "$log" "$out"/plain.* "$out"/page.*
  done
  rm -rf "$set"
}

# foldReport -duplicates: planted pairs found, decoding speed against a
# Python script on one core, and the pair search alone.
duplicates() {
  local dupes=$PWD/build/bench/duplicatesBench report=$PWD/build/apps/foldReport/foldReport
  local data=/usr/lib/python3/dist-packages/skimage/data photos=()
  # Real photographs where Debian's python3-skimage is installed; else the
  # benchmark's own textures.
  for f in astronaut.png camera.png chelsea.png coffee.png coins.png \
           hubble_deep_field.jpg moon.png motorcycle_left.png rocket.jpg \
           retina.jpg grass.png gravel.png brick.png ihc.png; do
    [[ -f $data/$f ]] && photos+=("$data/$f")
  done
  echo "== duplicates: planted copies (${#photos[@]} photographs)"
  mkdir -p "$fast/planted"
  $dupes gen-planted "$fast/planted" "${photos[@]}" 2>/dev/null
  "$report" -duplicates "$fast/planted/seq.xml" "$fast/planted/labels.txt" \
    "$fast/planted/report" >/dev/null 2>&1
  $dupes check-planted "$fast/planted/report.json" "$fast/planted/expected.txt" || true
  rm -rf "$fast/planted"

  echo "== duplicates: 20000 PNG images of 256x256, $(nproc) cores"
  mkdir -p "$fast/images"
  $dupes gen-images "$fast/images" 20000 256 "${photos[@]}" 2>/dev/null
  local line
  for i in $(seq "$rounds"); do
    line=$($dupes fingerprint "$fast/images/seq.xml" "$(nproc)")
    echo "  $line"
  done
  if /usr/bin/python3 -c "import PIL, numpy" 2>/dev/null; then
    /usr/bin/python3 bench/dhash.py "$fast/images/seq.xml" 3000 | sed 's/^/  /'
  else
    echo "  (the Python comparison needs python3-pil and python3-numpy)"
  fi
  echo -n "  foldReport -duplicates, whole run: "
  $tool time 1 -- "$report" -duplicates "$fast/images/seq.xml" "$fast/images/labels.txt" "$fast/images/report" 2>/dev/null
  rm -rf "$fast/images"

  echo "== duplicates: the pair search alone"
  $dupes near-pairs 1000000 4 | sed 's/^/  /'
  $dupes near-pairs-check 20000 4 | sed 's/^/  /'
  # The size of a collection whose fingerprint files come from many
  # machines: 10 million hashes searched on one.
  $dupes near-pairs-scale 10000000 4 "$(nproc)" | sed 's/^/  /'
  $dupes near-pairs-scale 10000000 4 1 | sed 's/^/  /'
  $dupes near-pairs-scale-oriented 10000000 4 "$(nproc)" | sed 's/^/  /'

  echo "== duplicates: one frame repeated (pairs counted by group)"
  for n in 20000 200000 1000000; do
    $dupes equal-frames $n "$(nproc)" | sed 's/^/  /'
  done
}

# Memory must not grow with the number of folds.
folds() {
  local n=200000
  $tool gen-sequence "$work/seq200k.xml" $n 1000
  echo "== crossSplit: $n images in 1000 scenes, 10 and 100 folds"
  for f in 10 100; do
    $tool gen-labels "$work/labels$f.txt" $n 1000 $f
    rm -rf "$work/out" && mkdir "$work/out"
    echo -n "  $f folds: "
    $tool time "$rounds" -- "$split" -createDir "$work/seq200k.xml" "$work/labels$f.txt" "$work/out"
  done
  rm -rf "$work/out"
}

# Ten times the images: time and memory should grow at most linearly (not in
# the default set: about 5 GB of output per 10M run), 1M and 10M in
# interleaved rounds.
scale() {
  local place=$fast log
  log=$(mktemp -d "$work/log_XXXXXX")
  for n in $images $(( images * 10 )); do
    $tool gen-sequence "$work/seq$n.xml" $n 100000
    $tool gen-labels "$work/labels$n.txt" $n 100000 10
  done
  for i in $(seq "$rounds"); do
    for n in $images $(( images * 10 )); do
      rm -rf "$place/out" && mkdir "$place/out"
      $tool time 1 -- "$split" -createDir "$work/seq$n.xml" "$work/labels$n.txt" "$place/out" >>"$log/$n"
    done
  done
  local small=$images large=$(( images * 10 ))
  for n in $small $large; do
    printf '== crossSplit: %8d images, 100000 scenes, 10 folds: %.3f s, peak %.1f MB (min of %d rounds)\n' \
      "$n" "$(min_of "$log/$n")" "$(max_peak "$log/$n")" "$rounds"
  done
  awk -v t1="$(min_of "$log/$small")" -v t10="$(min_of "$log/$large")" \
    -v m1="$(max_peak "$log/$small")" -v m10="$(max_peak "$log/$large")" 'BEGIN {
      printf "  10x the images: %.1fx the time, %.1fx the memory (goal at most 11x each)\n", t10 / t1, m10 / m1 }'
  rm -rf "$place/out" "$log" "$work"/seq*0.xml "$work"/labels*0.txt
}

tools() {
  # The tree lives on tmpfs when there is one: a million empty files.
  local tree=$fast/tree
  mkdir -p "$tree"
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

# makeFoldLabels -sceneKey beside crossSplit on the same million names, in
# interleaved rounds; BEFORE=/path/to/makeFoldLabels (an older build) joins
# the rounds, for a before and after.
scenekey() {
  local bin=$PWD/build/apps/makeFoldLabels/makeFoldLabels log before=${BEFORE:-}
  local key='clip_([0-9]+)'
  $tool gen-sequence "$work/seq.xml" $images 10000
  $tool gen-labels "$work/labels.txt" $images 10000 10
  log=$(mktemp -d "$work/log_XXXXXX")
  for i in $(seq "$rounds"); do
    rm -rf "$fast/out" && mkdir "$fast/out"
    $tool time 1 -- "$split" -createDir "$work/seq.xml" "$work/labels.txt" "$fast/out" >>"$log/split"
    $tool time 1 -- "$bin" -folds 10 "$work/seq.xml" "$fast/made.txt" >>"$log/plain" 2>/dev/null
    $tool time 1 -- "$bin" -folds 10 -sceneKey "$key" "$work/seq.xml" "$fast/made.txt" >>"$log/key" 2>/dev/null
    if [[ -n $before ]]; then
      $tool time 1 -- "$before" -folds 10 -sceneKey "$key" "$work/seq.xml" "$fast/made.txt" >>"$log/before" 2>/dev/null
    fi
  done
  echo "== makeFoldLabels -sceneKey '$key': $images images, 10000 scenes, 10 folds, $(nproc) cores, min of $rounds rounds"
  printf '  %-36s %7.3f s\n' "crossSplit, 10 folds" "$(min_of "$log/split")" \
    "makeFoldLabels, default key" "$(min_of "$log/plain")" \
    "makeFoldLabels -sceneKey" "$(min_of "$log/key")"
  [[ -z $before ]] || printf '  %-36s %7.3f s\n' "makeFoldLabels -sceneKey (BEFORE)" "$(min_of "$log/before")"
  awk -v k="$(min_of "$log/key")" -v s="$(min_of "$log/split")" 'BEGIN {
    printf "  -sceneKey / crossSplit = %.2fx (goal at most 1x)\n", k / s }'
  rm -rf "$log" "$fast/out" "$fast/made.txt"
}

startup() {
  echo "== start-up on a tiny input"
  echo "2 2  0 0 5 1 1  0 6 11 1 2" > "$work/tiny.txt"
  mkdir -p "$work/tiny"
  echo -n "crossSplit: "
  $tool time 20 -- "$split" -createDir examples/images.xml "$work/tiny.txt" "$work/tiny"
  echo -n "foldReport: "
  $tool time 20 -- build/apps/foldReport/foldReport examples/images.xml "$work/tiny.txt" "$work/tiny/report"
}

# Few scenes over many folds: 3,000 scenes covering the same 4 images in
# 100,000 folds, a 40 KB label file.  The fold files would hold 30 GB, so a
# file size limit stops the run at its first fold file; what is measured is
# everything before it (the progress lines, 7 GB to /dev/null, the audit and
# the fold files' layout), whose memory must not grow with scenes x folds.
wide() {
  echo "== crossSplit: 3000 scenes over the same 4 images in 100000 folds, up to the first fold file"
  {
    echo '<ImageSequence dir="/d" version="1.0">'
    for i in 0 1 2 3; do echo "  <Image name=\"img$i.png\"/>"; done
    echo '</ImageSequence>'
  } >"$work/four.xml"
  awk 'BEGIN { print "3000 100000"; for (s = 0; s < 3000; s++) print "0 0 3 1", s * 33 % 100000 + 1 }' >"$work/wide.txt"
  rm -rf "$fast/wide" && mkdir "$fast/wide"
  # Status 1 is expected: "cannot write ...: File too large".
  (ulimit -f 64; $tool time 1 -- "$split" -createDir "$work/four.xml" "$work/wide.txt" "$fast/wide" 2>/dev/null) || true
  echo "  (goal: peak well under 100 MB; it was 4.6 GB when each run listed scenes x folds)"
  rm -rf "$fast/wide"
}

hostile() {
  echo "== hostile image sequence files (each must be refused or harmless at once)"
  for f in tests/data/hostile/*.xml; do
    echo -n "$(basename "$f"): "
    (cd tests/data/hostile && "$OLDPWD/$tool" load "$(basename "$f")" 2>&1 | tr '\n' ' ') || true
    echo
  done
}

large() {
  echo "== a 200 MB image sequence file on tmpfs: in pieces, and through one parser"
  $tool gen-sequence "$fast/seq200.xml" 4600000 100
  echo "file_mb=$(( $(stat -c %s "$fast/seq200.xml") / 1048576 ))"
  for i in $(seq "$runs"); do $tool load "$fast/seq200.xml"; done
  for i in $(seq "$runs"); do $tool load-one "$fast/seq200.xml"; done
  # Under address space limits the verdict must be the same on every run.
  for limit in 300 400 500 700; do
    for i in $(seq "$runs"); do
      echo -n "ulimit -v ${limit} MB: "
      (ulimit -v $((limit * 1024)); $tool load "$fast/seq200.xml" 2>&1 | tail -1) || true
    done
  done
  rm -f "$fast/seq200.xml"
}

for part in "${@:-sequence crosssplit report perimage duplicates leakpage folds tools scenekey startup wide hostile}"; do
  for p in $part; do $p; done
done
