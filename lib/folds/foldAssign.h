// Fold assignment: turns the scene tables of a fold label file into a
// training and a test image sequence per fold.
//
// An image is training data in fold k for every scene that covers it and is
// not test data in k, and test data in k for every covering scene that is; an
// image covered by several scenes is placed once per scene, scene after
// scene in file order.  Fold indices here count from 0, fold numbers in
// directory names from 1.
#ifndef TOBRIK_FOLDS_FOLDASSIGN_H_
#define TOBRIK_FOLDS_FOLDASSIGN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "consoleOut.h"
#include "foldLabels.h"
#include "foldRuns.h"
#include "tbkImageSequence.h"

// Appends to `trainFolds` and `testFolds` the folds (0 to split.folds-1) in
// which image `image` is training and test data: for each scene that covers
// the image, in file order, its folds in rising order.  Scans every scene; for
// whole sequences assignImagesToFolds() gives the same lists in one sweep.
void foldTargetsForImage(const Split& split, int64_t image,
                         std::vector<int>& trainFolds,
                         std::vector<int>& testFolds);

// Appends every name of `input` to the training and test sequences of its
// folds and writes one progress line per image to `out`:
// "\n Processing targets for image <i>", " <f>" per training fold, " * ",
// " <f>" per test fold.  `trainSets` and `testSets` hold split.folds sequences.
// Scans every scene for every image: the plain model that the sweep's users
// are checked against.
void assignImagesToFolds(const tbkImageSequence& input, const Split& split,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out);

#endif  // TOBRIK_FOLDS_FOLDASSIGN_H_
