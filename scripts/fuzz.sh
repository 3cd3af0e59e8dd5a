#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each.
#
#   bash scripts/fuzz.sh --gate [target...]
#       CI's gate: a fixed seed and a fixed number of runs per target, so
#       that a run finds the same as any other run of the same code
#   bash scripts/fuzz.sh [seconds per target, default 60] [target...]
#       free fuzzing for that long, from a random seed
#
# Each target starts from its seed corpus in tests/fuzz/corpus (copied, so the
# repository is not changed) and fails the script on any finding; the input
# that caused it is kept under build-fuzz/findings/.  Once fixed, copy it into
# the target's corpus directory: the tests replay the corpus in every build.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
gate=0
if [[ ${1:-} == --gate ]]; then
  gate=1
  shift
  seconds=0
else
  seconds=${1:-60}
  shift || true
fi
targets=("$@")
if [[ ${#targets[@]} == 0 ]]; then
  targets=(fuzzSequenceReader fuzzSequenceWriter fuzzFoldLabels)
fi

TOBRIK_FUZZ=1 bash scripts/setup.sh
CXX=clang++ bash scripts/build.sh build-fuzz -DTOBRIK_FUZZ=ON \
  -DTOBRIK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_fuzz_XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=build-fuzz/findings
mkdir -p "$findings"
failed=0
for target in "${targets[@]}"; do
  # Gate runs: about 20 s per target on the CI machine.
  case $target in
    fuzzSequenceReader) seeds=sequence runs=300000 extra=(-dict=tests/fuzz/sequence.dict) ;;
    fuzzSequenceWriter) seeds=names runs=400000 extra=() ;;
    fuzzFoldLabels) seeds=labels runs=800000 extra=() ;;
    *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
  esac
  if [[ $gate == 1 ]]; then
    extra+=(-seed=1 -runs="$runs")
  else
    extra+=(-max_total_time="$seconds")
  fi
  mkdir -p "$work/$target"
  cp tests/fuzz/corpus/$seeds/* "$work/$target/"
  log="$work/$target.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/tests/fuzz/$target" "${extra[@]}" \
    -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work/$target" >"$log" 2>&1 || status=$?
  done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [[ $status == 0 ]]; then
    echo "fuzz: $target: ${done:-?} runs (${speed:-?}/s), no finding"
  else
    failed=1
    echo "fuzz: $target FAILED (status $status) after ${done:-?} runs:" >&2
    grep -E "ERROR|SUMMARY|artifact|Test unit written" "$log" >&2 || tail -30 "$log" >&2
  fi
done
exit $failed
