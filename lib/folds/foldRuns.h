// The run sweep: the one walk over a split that every user of the split layer
// builds on.  The images of a sequence fall into maximal runs that the same
// scenes cover; within a run every image is used alike in every fold, so a
// split of a million images costs as many steps as it has scene boundaries,
// not images x scenes.
//
// Each run comes with its uses per fold, {fold, train, test}: how many of its
// covering scenes make it training and how many test data there.  What the
// tools ask of a split follows from these counts: an image leaks in a fold
// when train and test are both above 0, crossSplit writes it `test` times
// into the fold's test file and `train` times into its training file, and
// the statistics are sums of them.
//
// Thread safety: forEachSplitRun() only reads the split; several threads may
// sweep one split at once, each with its own visitor.
#ifndef TOBRIK_FOLDS_FOLDRUNS_H_
#define TOBRIK_FOLDS_FOLDRUNS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "folds/foldLabels.h"

namespace tobrik {

// How the scenes covering a run use it in one fold (0-based): `train` of
// them make its images training data there, `test` of them test data.
// train + test is the number of covering scenes.
struct FoldUse {
  int fold;
  uint32_t train;
  uint32_t test;
};

// One run of images [first, last) and what covers it.
struct SplitRun {
  int64_t first;
  int64_t last;
  // The covering scenes, as 0-based file positions in file order; none for
  // images outside every scene.
  const std::set<int>& scenes;
  // One use per fold, in fold order, when a scene covers the run; none
  // otherwise.
  const std::vector<FoldUse>& uses;
};

using SplitRunVisitor = std::function<void(const SplitRun& run)>;

// Calls `visit` for each maximal run of images in 0 to imageCount-1 that the
// same scenes cover, in image order.  Memory is the covering scenes and one
// use per fold, whatever the number of covering scenes; time is scenes x log
// scenes, the scenes' test folds, and one step per fold of each covered run.
void forEachSplitRun(const Split& split, int64_t imageCount,
                     const SplitRunVisitor& visit);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_FOLDRUNS_H_
