#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds and runs a
# consumer project against it through find_package(tobrik).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tobrik_install_XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
cmake -S tests/consumer -B "$prefix/build" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/build" >/dev/null
"$prefix/build/consumer" examples
