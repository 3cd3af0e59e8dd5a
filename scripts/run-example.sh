#!/usr/bin/env bash
# Sets the machine up, builds, and goes from the shipped frames to folds:
# makeImageSequence lists examples/frames, makeFoldLabels groups its clips
# into three folds, and crossSplit writes them into a fresh example-out/;
# then the README's Python example runs.
source "$(dirname "$0")/lib/common.sh"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the tools: the tests are built by scripts/test.sh.
TOBRIK_BUILD_TARGETS="makeImageSequence makeFoldLabels crossSplit foldReport tobrik_python" \
  bash scripts/build.sh build
rm -rf example-out
mkdir example-out
tools=build/apps
echo "== makeImageSequence examples/frames example-out/images.xml"
$tools/makeImageSequence/makeImageSequence examples/frames example-out/images.xml
echo "== makeFoldLabels -folds 3 example-out/images.xml example-out/scenes.txt"
$tools/makeFoldLabels/makeFoldLabels -folds 3 example-out/images.xml example-out/scenes.txt
cat example-out/scenes.txt
echo "== crossSplit -createDir example-out/images.xml example-out/scenes.txt example-out"
$tools/crossSplit/crossSplit -createDir example-out/images.xml example-out/scenes.txt example-out
echo
echo
echo "== foldReport example-out/images.xml example-out/scenes.txt example-out/report"
$tools/foldReport/foldReport example-out/images.xml example-out/scenes.txt example-out/report
find example-out -type f | sort
echo "== the README's Python example"
bash scripts/run-python-example.sh build
say "built into build/ and wrote the example's files into example-out/ (listed above)"
