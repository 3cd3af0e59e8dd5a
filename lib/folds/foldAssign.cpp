/*
 * Tests an image against each scene range to collect its training and test folds, and prints
 * progress lines for images that share their folds.
 */
#include "foldAssign.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

void appendFoldList(std::string& text, const std::vector<int>& folds) {
  char digits[16];
  for (int fold : folds) {
    text.push_back(' ');
    auto result = std::to_chars(digits, digits + sizeof digits, fold);
    text.append(digits, result.ptr);
  }
}

}  // namespace

void foldTargetsForImage(const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         int64_t image, std::vector<int>& trainFolds,
                         std::vector<int>& testFolds) {
  // Scene s must be the same scene in both `ranges` and `table`. Both ends count as covered, so 4
  // to 4 holds one image.
  for (size_t s = 0; s < ranges.size(); ++s) {
    if (ranges[s].start <= image && image <= ranges[s].end) {
      appendSceneFolds(table.testFolds(s), foldCount, trainFolds, testFolds);
    }
  }
}

void printImageTargets(int64_t first, int64_t last,
                       const std::vector<int>& trainFolds,
                       const std::vector<int>& testFolds, std::string& scratch,
                       ConsoleOut& out) {
  // The fold text is built once for the whole range: training folds 0 2 and test fold 1 give " 0 2
  // *  1".
  scratch.clear();
  appendFoldList(scratch, trainFolds);
  scratch += " * ";
  appendFoldList(scratch, testFolds);
  for (int64_t i = first; i < last; ++i) {
    out.put("\n Processing targets for image ");
    out.putInt(i);
    out.put(scratch);
  }
}
