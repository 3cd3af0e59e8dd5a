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
// sweep one split at once, each with its own visitor.  RunRoles are plain
// values; runRoles() and runAt() only read their arguments.
#ifndef TOBRIK_FOLDS_FOLDRUNS_H_
#define TOBRIK_FOLDS_FOLDRUNS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>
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

// In which folds the images of one run are test and training data, as the
// duplicate searches ask it image by image: a run is test data in fold k
// when one of its covering scenes is test data there, training data when
// one is not.  Only the folds in which it is test data are kept; in all
// others every covering scene makes it training data.
struct RunRoles {
  int64_t first;    // the run's first image
  uint32_t scenes;  // covering scenes
  // The file position of the first covering scene, -1 for none.
  int64_t firstScene;
  std::vector<std::pair<int, uint32_t>> tests;  // (fold, test scenes), by fold

  // Returns how many covering scenes make the run test data in `fold`.
  uint32_t testScenes(int fold) const {
    const auto at = std::lower_bound(
        tests.begin(), tests.end(), fold,
        [](const std::pair<int, uint32_t>& t, int f) { return t.first < f; });
    return at != tests.end() && at->first == fold ? at->second : 0;
  }
  bool isTest(int fold) const { return testScenes(fold) > 0; }
  bool isTraining(int fold) const { return scenes > testScenes(fold); }
};

// Returns the roles of every run of `split` over images 0 to imageCount-1
// (forEachSplitRun()), in image order: the memory of the runs, not of the
// images.
std::vector<RunRoles> runRoles(const Split& split, int64_t imageCount);

// Returns the run of `runs` (of runRoles(), for a sequence that holds
// `image`) whose images include `image`: a binary search.
inline const RunRoles& runAt(const std::vector<RunRoles>& runs, size_t image) {
  const auto after = std::upper_bound(
      runs.begin(), runs.end(), static_cast<int64_t>(image),
      [](int64_t i, const RunRoles& run) { return i < run.first; });
  return *(after - 1);
}

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_FOLDRUNS_H_
