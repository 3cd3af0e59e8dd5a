#!/usr/bin/env bash
# Fails when a C++ source is not formatted as .clang-format says, by
# clang-format 14 (Debian 12's clang-format-14, which scripts/setup.sh
# installs): other versions format some constructs differently.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
format=clang-format-14
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format is not installed (bash scripts/setup.sh)" >&2
  exit 1
fi
git ls-files '*.cpp' '*.h' | xargs "$format" --dry-run --Werror
