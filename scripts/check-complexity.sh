#!/usr/bin/env bash
# Fails when a function of lib/ or apps/ is harder to follow than the
# threshold: clang-tidy's readability-function-cognitive-complexity (clang-tidy
# 14, Debian 12's clang-tidy-14, which scripts/setup.sh installs) above 40.
# A function above it is split into the named steps it already has.
#
#   bash scripts/check-complexity.sh [build dir]   (default build-tidy)
#
# The build directory is only configured, for its compile_commands.json.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
threshold=40
tidy=clang-tidy-14
dir=${1:-build-tidy}
command -v "$tidy" >/dev/null ||
  die "$tidy is not installed (bash scripts/setup.sh)"
cmake -S . -B "$dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
config="{CheckOptions: [
  {key: readability-function-cognitive-complexity.Threshold, value: $threshold},
  {key: readability-function-cognitive-complexity.DescribeBasicIncrements, value: false}]}"
[[ -s $dir/compile_commands.json ]] ||
  die "cmake wrote no $dir/compile_commands.json: nothing to check against"
report=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$report" "$errors"' EXIT
# Each file on its own: clang-tidy stops at the first file with an error.
ran=0
git ls-files 'lib/*.cpp' 'apps/*.cpp' |
  xargs -P "$(nproc)" -n 1 "$tidy" -p "$dir" --quiet \
    --checks='-*,readability-function-cognitive-complexity' \
    --config="$config" >"$report" 2>"$errors" || ran=$?
over=$(grep "warning:\|error:" "$report" || true)
if [[ -n $over ]]; then
  echo "$over" >&2
  die "functions above cognitive complexity $threshold (split them into steps)"
fi
# A clang-tidy that failed without a diagnostic (a crash, a file it could not
# read) checked nothing: that is no pass.
if ((ran != 0)); then
  tail -n 20 "$errors" >&2
  die "$tidy failed (xargs status $ran) without naming a function; see above"
fi
say "every function of lib/ and apps/ is at cognitive complexity $threshold or less"
