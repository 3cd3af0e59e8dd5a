#!/usr/bin/env bash
# Configures and builds the project into build/ (or $1), passing any further
# arguments to CMake.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTOBRIK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
say "built $dir/"
