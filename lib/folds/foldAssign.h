// Fold assignment: the folds in which the scene tables of a fold label file
// make an image training and test data, and crossSplit's progress lines for
// them.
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

// Appends to `trainFolds` and `testFolds` the folds (0 to foldCount-1) in
// which image `image` is training and test data: for each scene that covers
// the image, in file order, its folds in rising order.  Scans every scene; for
// whole sequences forEachFoldRun() gives the same lists in one sweep.
void foldTargetsForImage(const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         int64_t image, std::vector<int>& trainFolds,
                         std::vector<int>& testFolds);

// Writes the progress lines of the images [first, last), which share their
// folds: "\n Processing targets for image <i>", " <f>" per training fold,
// " * ", " <f>" per test fold.  `scratch` is reused between calls.
void printImageTargets(int64_t first, int64_t last,
                       const std::vector<int>& trainFolds,
                       const std::vector<int>& testFolds, std::string& scratch,
                       ConsoleOut& out);

#endif  // TOBRIK_FOLDS_FOLDASSIGN_H_
