// Every leaking pair of a duplicate report, one by one: what foldReport's
// leaks table lists and what its leak page picks its pairs from.
//
// findDuplicateLeaks() counts the pairs of a group of equal images by
// arithmetic and keeps only the first few; the groups and group pairs it
// lists, with the folds they leak in, hold every pair all the same.  Here
// they are walked pair by pair under the same rule: a pair {a < b} of
// images with different names leaks in fold k as (a, b) when a is test and
// b training data there, else as (b, a) when b is test and a training data.
//
// Thread safety: ImageRoles is immutable once made and may be shared;
// forEachLeakPair() only reads its arguments.
#ifndef TOBRIK_DUPLICATES_LEAKPAIRS_H_
#define TOBRIK_DUPLICATES_LEAKPAIRS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "duplicates/duplicateLeaks.h"
#include "folds/foldLabels.h"
#include "folds/foldRuns.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// What each image is in each fold and which scene it belongs to, from the
// runs of the split (runRoles()).  Lookups cost a binary search over the
// runs, so memory is that of the runs, not of the images.
class ImageRoles {
 public:
  // The roles of images 0 to images-1 under `split`; `sceneNumbers` (the
  // label file's record numbers, by scene position) name the scenes.
  ImageRoles(const Split& split, int64_t images,
             const std::vector<int32_t>& sceneNumbers);

  // Returns whether `image` is test data in `fold`.
  bool isTest(size_t image, int fold) const;
  // Returns whether `image` is training data in `fold`.
  bool isTraining(size_t image, int fold) const;
  // Returns whether images `a` and `b` are test and training data, either
  // way round, in some fold.
  bool apartInSomeFold(size_t a, size_t b) const;
  // Returns the record number of the first scene that covers `image`, -1
  // when none does.
  int64_t scene(size_t image) const;

 private:
  std::vector<RunRoles> runs_;
  std::vector<int32_t> sceneNumbers_;
};

// One leaking pair of one fold.
struct LeakPair {
  int fold;  // 0-based
  bool exact;
  int distance;
  size_t testIndex;
  size_t trainIndex;
  // Position in DuplicateReport::groups of the group that holds both
  // images, kAcrossGroups for a pair of two groups.
  size_t group;
  // What makes the training image's picture from the test image's.
  Orientation orientation = Orientation::kAsIs;
};
constexpr size_t kAcrossGroups = SIZE_MAX;

using LeakPairVisitor = std::function<void(const LeakPair&)>;

// Calls `visit` for every leaking pair of `report` (found for `input` under
// the split `roles` describes): fold by fold, and within a fold first the
// pairs within each group, then those across each group pair, both in the
// report's order; within one of them by test index, then training index.
// The order depends only on the report.  Never fails.
void forEachLeakPair(const DuplicateReport& report, const ImageRoles& roles,
                     const tbkImageSequence& input,
                     const LeakPairVisitor& visit);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_LEAKPAIRS_H_
