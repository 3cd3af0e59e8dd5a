#!/usr/bin/env bash
# Sets the machine up, builds, and runs the tests.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
say "built into build/ and ran the tests: all passed"
