#!/usr/bin/env bash
# Sets the machine up, builds, and splits the shipped example into a fresh
# folder example-out/, then lists the files it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
rm -rf example-out
mkdir example-out
build/apps/crossSplit -createDir examples/images.xml examples/scenes.txt example-out
echo
echo
find example-out -type f | sort
