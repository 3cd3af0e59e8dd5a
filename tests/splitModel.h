// The split model: what a split makes of an image sequence, worked out image
// by image from every scene, with no sweep and no shortcut.  The tools' fast
// paths (the run sweep and its users) are checked against it.
//
// An image is training data in fold k for every scene that covers it and is
// not test data in k, and test data in k for every covering scene that is; an
// image covered by several scenes is placed once per scene, scene after
// scene in file order.  Fold indices here count from 0.  Plain functions of
// their arguments; threads may call them at once.
#ifndef TOBRIK_TESTS_SPLITMODEL_H_
#define TOBRIK_TESTS_SPLITMODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/consoleOut.h"
#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Appends to `trainFolds` and `testFolds` the folds (0 to split.folds-1) in
// which image `image` is training and test data: for each scene that covers
// the image, in file order, its folds in rising order.
void foldTargetsForImage(const Split& split, int64_t image,
                         std::vector<int>& trainFolds,
                         std::vector<int>& testFolds);

// Appends every name of `input` to the training and test sequences of its
// folds and writes crossSplit's progress line per image to `out`:
// "\n Processing targets for image <i>", " <f>" per training fold, " * ",
// " <f>" per test fold.  `trainSets` and `testSets` hold split.folds
// sequences.
void assignImagesToFolds(const tbkImageSequence& input, const Split& split,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_TESTS_SPLITMODEL_H_
