// The fold sequences built name by name, as the model the fold files are
// checked against: every training and test sequence of a split, the names
// appended as the run sweep lists their folds.  Test code only.
#ifndef TOBRIK_TESTS_FOLDSEQUENCES_H_
#define TOBRIK_TESTS_FOLDSEQUENCES_H_

#include <vector>

#include "consoleOut.h"
#include "foldLabels.h"
#include "foldRuns.h"
#include "tbkImageSequence.h"

// Appends every name of `input` to the training and test sequences of its
// folds and writes one progress line per image to `out`:
// "\n Processing targets for image <i>", " <f>" per training fold, " * ",
// " <f>" per test fold.  `trainSets` and `testSets` hold foldCount sequences.
void assignImagesToFolds(const tbkImageSequence& input,
                         const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out);

#endif  // TOBRIK_TESTS_FOLDSEQUENCES_H_
