// The run sweep: the one walk over a split that every user of the split layer
// builds on.  The images of a sequence fall into maximal runs that the same
// scenes cover; within a run every image has the same training and test
// folds, so a split of a million images costs as many steps as it has scene
// boundaries, not images x scenes.
#ifndef TOBRIK_FOLDS_FOLDRUNS_H_
#define TOBRIK_FOLDS_FOLDRUNS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "foldLabels.h"

// Receives one run of images [first, last) and the scenes (0-based file
// positions) that cover it; none for images outside every scene.
using CoveringRunVisitor = std::function<void(int64_t first, int64_t last,
                                              const std::set<int>& scenes)>;

// Calls `visit` for each maximal run of images in 0 to imageCount-1 that the
// same scenes cover, in image order.  Costs scenes x log scenes.
void forEachCoveringRun(const Split& split, int64_t imageCount,
                        const CoveringRunVisitor& visit);

// Receives one run of images [first, last) that the same `scenes` cover
// (none, for images outside every scene), with the folds in which each of its
// images is training and test data.  A fold stands in a list once per
// covering scene that puts the image there.
using FoldRunVisitor = std::function<void(
    int64_t first, int64_t last, size_t scenes,
    const std::vector<int>& trainFolds, const std::vector<int>& testFolds)>;

// Calls `visit` for each maximal run of images in 0 to imageCount-1 that the
// same scenes cover, in image order; the lists are, for each covering scene
// in file order, its training and its test folds in rising order.  Costs
// scenes x log scenes plus the lists produced.
void forEachFoldRun(const Split& split, int64_t imageCount,
                    const FoldRunVisitor& visit);

// Appends the training folds (0 to foldCount-1) of a scene whose test folds
// are `tests` (ascending, as a Scene holds them) to `trainFolds`, and
// its test folds to `testFolds`.
void appendSceneFolds(const std::vector<int>& tests, int foldCount,
                      std::vector<int>& trainFolds,
                      std::vector<int>& testFolds);

#endif  // TOBRIK_FOLDS_FOLDRUNS_H_
