// Fold assignment and fold set output: turns the scene tables of a fold label
// file into a training and a test image sequence per fold, and writes them.
//
// An image is training data in fold k for every scene that covers it and is
// not test data in k, and test data in k for every covering scene that is; an
// image covered by several scenes is placed once per scene, scene after
// scene in file order.  Fold indices here count from 0, fold numbers in
// directory names from 1.
#ifndef TOBRIK_APPS_FOLDASSIGN_H_
#define TOBRIK_APPS_FOLDASSIGN_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "consoleOut.h"
#include "crossSplitSettings.h"
#include "foldLabels.h"
#include "tbkImageSequence.h"

// Appends to `trainFolds` and `testFolds` the folds (0 to foldCount-1) in
// which image `image` is training and test data: for each scene that covers
// the image, in file order, its folds in rising order.  Scans every scene; for
// whole sequences assignImagesToFolds() gives the same lists in one sweep.
void foldTargetsForImage(const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         int64_t image, std::vector<int>& trainFolds,
                         std::vector<int>& testFolds);

// Receives one run of images [first, last) that the same `scenes` cover
// (none, for images outside every scene), with the folds in which each of its
// images is training and test data.
using FoldRunVisitor = std::function<void(
    int64_t first, int64_t last, size_t scenes,
    const std::vector<int>& trainFolds, const std::vector<int>& testFolds)>;

// Calls `visit` for each maximal run of images in 0 to imageCount-1 that the
// same scenes cover, in image order; the lists are those that
// foldTargetsForImage() gives each image of the run.  Costs scenes x log
// scenes plus the lists produced.
void forEachFoldRun(const std::vector<SceneRange>& ranges,
                    const FoldLabelTable& table, int foldCount,
                    int64_t imageCount, const FoldRunVisitor& visit);

// Appends every name of `input` to the training and test sequences of its
// folds and writes one progress line per image to `out`:
// "\n Processing targets for image <i>", " <f>" per training fold, " * ",
// " <f>" per test fold.  `trainSets` and `testSets` hold foldCount sequences.
// Costs images + scenes + the lists produced, not images x scenes.
void assignImagesToFolds(const tbkImageSequence& input,
                         const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out);

// Writes, for folds k = 1 to foldCount, trainSets[k-1] and testSets[k-1] as
// <outputFolder>/<foldName><k>/<prefix>trainInput.xml and testInput.xml,
// first creating the fold directory when settings.createDir is set (an
// existing directory is fine).  Every sequence gets the directory
// settings.globalPath when given, else that of `input`.  Returns false at the
// first file that cannot be written (its error is logged by the sequence).
bool writeFoldSets(const CrossSplitSettings& settings,
                   const tbkImageSequence& input,
                   std::vector<tbkImageSequence>& trainSets,
                   std::vector<tbkImageSequence>& testSets, int foldCount);

#endif  // TOBRIK_APPS_FOLDASSIGN_H_
