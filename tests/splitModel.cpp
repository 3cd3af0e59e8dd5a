/*
 * Tests each image against every scene in turn, splits the folds of a covering scene into training
 * and test lists, and turns those lists into appended names and a progress line.
 */
#include "splitModel.h"

#include <string>

namespace tobrik {

namespace {

// The training folds (0 to folds-1) of a scene whose test folds are `tests`
// (ascending) to `trainFolds`, and its test folds to `testFolds`.
void appendSceneFolds(const std::vector<int>& tests, int folds,
                      std::vector<int>& trainFolds,
                      std::vector<int>& testFolds) {
  // The cursor moves on only at a match, so tests {1, 3} with 4 folds give training 0, 2 and test
  // 1, 3; an entry repeated or out of order would leave later test folds in training.
  size_t next = 0;
  for (int fold = 0; fold < folds; ++fold) {
    if (next < tests.size() && tests[next] == fold) {
      testFolds.push_back(fold);
      ++next;
    } else {
      trainFolds.push_back(fold);
    }
  }
}

}  // namespace

void foldTargetsForImage(const Split& split, int64_t image,
                         std::vector<int>& trainFolds,
                         std::vector<int>& testFolds) {
  for (const Scene& scene : split.scenes) {
    // Both ends are inclusive, and the loop goes on after a match, so overlapping scenes each add
    // their folds.
    if (scene.start <= image && image <= scene.end) {
      appendSceneFolds(scene.testFolds, split.folds, trainFolds, testFolds);
    }
  }
}

void assignImagesToFolds(const tbkImageSequence& input, const Split& split,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out) {
  std::string line;
  for (size_t i = 0; i < input.size(); ++i) {
    // foldTargetsForImage() only appends, so each image needs lists that start empty.
    std::vector<int> train, test;
    foldTargetsForImage(split, static_cast<int64_t>(i), train, test);
    line = "\n Processing targets for image " + std::to_string(i);
    for (int f : train) {
      line += " " + std::to_string(f);
      trainSets[static_cast<size_t>(f)].appendName(input.nameView(i));
    }
    line += " * ";
    for (int f : test) {
      line += " " + std::to_string(f);
      testSets[static_cast<size_t>(f)].appendName(input.nameView(i));
    }
    out.put(line);
  }
}

}  // namespace tobrik
