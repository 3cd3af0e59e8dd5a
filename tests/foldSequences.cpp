#include "foldSequences.h"

#include <algorithm>
#include <string>

#include "foldAssign.h"

namespace {

// Adds the names [first, last) to the sequences of `folds`.  A fold listed m
// times gets each name m times in a row, as m covering scenes put it there.
void appendRun(const tbkImageSequence& input, int64_t first, int64_t last,
               const std::vector<int>& folds, std::vector<int>& repeats,
               std::vector<tbkImageSequence>& sets) {
  for (int fold : folds) ++repeats[static_cast<size_t>(fold)];
  for (int fold : folds) {
    int times = repeats[static_cast<size_t>(fold)];
    if (times == 0) continue;  // handled at its first listing
    repeats[static_cast<size_t>(fold)] = 0;
    tbkImageSequence& set = sets[static_cast<size_t>(fold)];
    if (times == 1) {
      set.appendNames(input, static_cast<size_t>(first),
                      static_cast<size_t>(last));
      continue;
    }
    for (int64_t i = first; i < last; ++i) {
      std::string_view name = input.nameView(static_cast<size_t>(i));
      for (int t = 0; t < times; ++t) set.appendName(name);
    }
  }
}

}  // namespace

void assignImagesToFolds(const tbkImageSequence& input,
                         const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out) {
  const int64_t imageCount = static_cast<int64_t>(input.size());
  const size_t folds = static_cast<size_t>(std::max(foldCount, 0));

  // First count what each set will hold and reserve it exactly: growth by
  // doubling would hold up to twice the names, old and new buffers at once.
  std::vector<size_t> trainNames(folds), trainBytes(folds);
  std::vector<size_t> testNames(folds), testBytes(folds);
  forEachFoldRun(
      ranges, table, foldCount, imageCount,
      [&](int64_t first, int64_t last, size_t, const std::vector<int>& train,
          const std::vector<int>& test) {
        if (train.empty() && test.empty()) return;
        size_t bytes = 0;
        for (int64_t i = first; i < last; ++i) {
          bytes += input.nameView(static_cast<size_t>(i)).size();
        }
        size_t names = static_cast<size_t>(last - first);
        for (int f : train) {
          trainNames[static_cast<size_t>(f)] += names;
          trainBytes[static_cast<size_t>(f)] += bytes;
        }
        for (int f : test) {
          testNames[static_cast<size_t>(f)] += names;
          testBytes[static_cast<size_t>(f)] += bytes;
        }
      });
  for (size_t f = 0; f < folds; ++f) {
    trainSets[f].reserve(trainNames[f], trainBytes[f]);
    testSets[f].reserve(testNames[f], testBytes[f]);
  }

  std::vector<int> repeats(folds);
  std::string targets;
  forEachFoldRun(
      ranges, table, foldCount, imageCount,
      [&](int64_t first, int64_t last, size_t, const std::vector<int>& train,
          const std::vector<int>& test) {
        printImageTargets(first, last, train, test, targets, out);
        appendRun(input, first, last, train, repeats, trainSets);
        appendRun(input, first, last, test, repeats, testSets);
      });
}
