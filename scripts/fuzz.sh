#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Each target starts from its seed corpus in tests/fuzz/corpus (copied, so the
# repository is not changed) and fails the script on any finding; the input
# that caused it is kept under build-fuzz/findings/.  Once fixed, copy it into
# the target's corpus directory: the tests replay the corpus in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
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
  case $target in
    fuzzSequenceReader) seeds=sequence extra=(-dict=tests/fuzz/sequence.dict) ;;
    fuzzSequenceWriter) seeds=names extra=() ;;
    fuzzFoldLabels) seeds=labels extra=() ;;
    *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
  esac
  mkdir -p "$work/$target"
  cp tests/fuzz/corpus/$seeds/* "$work/$target/"
  log="$work/$target.log"
  status=0
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/tests/fuzz/$target" "${extra[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [[ $status == 0 ]]; then
    echo "fuzz: $target: ${runs:-?} runs in ${seconds} s (${speed:-?}/s), no finding"
  else
    failed=1
    echo "fuzz: $target FAILED (status $status) after ${runs:-?} runs:" >&2
    grep -E "ERROR|SUMMARY|artifact|Test unit written" "$log" >&2 || tail -30 "$log" >&2
  fi
done
exit $failed
