// Split statistics: what a split does to each fold, counted without
// building the fold sequences.
//
// splitStatistics() gives the per-fold counts of a split.  It takes the
// split crossSplit takes, sums the uses of the run sweep (foldRuns.h), and
// costs scenes x log scenes + one step per fold of each run.
//
// Thread safety: plain functions of const arguments and value types; threads
// may call them at once.
#ifndef TOBRIK_FOLDS_FOLDSTATS_H_
#define TOBRIK_FOLDS_FOLDSTATS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "folds/foldLabels.h"

namespace tobrik {

struct FoldStatistics {
  size_t trainImages = 0;   // names in the fold's training file
  size_t testImages = 0;    // names in its test file
  size_t testScenes = 0;    // test scenes covering at least one image
  size_t leakedImages = 0;  // distinct images that are both
};

struct SplitStatistics {
  size_t images = 0;                    // in the sequence
  size_t scenes = 0;                    // records of the label file
  size_t uncoveredImages = 0;           // in no scene, so in no fold
  std::vector<FoldStatistics> perFold;  // by fold index
};

// Returns the counts for `split` of `imageCount` images.
// An image covered by two scenes counts twice in trainImages and testImages
// (crossSplit writes it twice) and once in leakedImages.
SplitStatistics splitStatistics(const Split& split, int64_t imageCount);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_FOLDSTATS_H_
