/*
 * Adds up the run sweep per fold, weighting each run by its length, so cost follows the runs and
 * not the images. Test scenes need a second pass over the scenes, since one scene may span several
 * runs.
 */
#include "folds/foldStats.h"

#include <algorithm>

#include "folds/foldRuns.h"

namespace tobrik {

SplitStatistics splitStatistics(const Split& split, int64_t imageCount) {
  SplitStatistics stats;
  stats.images = static_cast<size_t>(std::max<int64_t>(imageCount, 0));
  stats.scenes = split.scenes.size();
  const int folds = std::max(split.folds, 0);
  stats.perFold.resize(static_cast<size_t>(folds));
  forEachSplitRun(split, imageCount, [&](const SplitRun& run) {
    const size_t length = static_cast<size_t>(run.last - run.first);
    if (run.scenes.empty()) stats.uncoveredImages += length;
    for (const FoldUse& use : run.uses) {
      FoldStatistics& fold = stats.perFold[static_cast<size_t>(use.fold)];
      fold.trainImages += length * use.train;
      fold.testImages += length * use.test;
      // Overlap does not multiply leaks: 10 images with train 2 and test 1 add 20, 10 and 10.
      if (use.train > 0 && use.test > 0) fold.leakedImages += length;
    }
  });
  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const auto [first, last] = split.imagesOf(s, imageCount);
    if (first >= last) continue;
    for (int f : split.scenes[s].testFolds) {
      if (f < folds) ++stats.perFold[static_cast<size_t>(f)].testScenes;
    }
  }
  return stats;
}

}  // namespace tobrik
