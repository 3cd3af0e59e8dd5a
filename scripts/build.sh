#!/usr/bin/env bash
# Configures and builds the project into build/ (or $1), passing any further
# arguments to CMake.  TOBRIK_BUILD_TARGETS, when set, names the only
# targets to build (space separated).
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTOBRIK_WERROR=ON "$@" >/dev/null
targets=()
if [[ -n "${TOBRIK_BUILD_TARGETS:-}" ]]; then
  read -r -a names <<<"$TOBRIK_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
say "built $dir/"
