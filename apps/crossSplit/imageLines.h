// crossSplit's progress lines: one per image, naming the folds in which the
// image is training data and, after a star, those in which it is test data.
//
//   "\n Processing targets for image <i>", " <f>" per training fold, " * ",
//   " <f>" per test fold
//
// A fold stands once per covering scene that puts the image there, the
// scenes in file order, each one's folds rising: an image in two scenes that
// are both test data in fold 2 lists 2 twice.  Not thread-safe: one writer
// per ConsoleOut.
#ifndef TOBRIK_APPS_CROSSSPLIT_IMAGELINES_H_
#define TOBRIK_APPS_CROSSSPLIT_IMAGELINES_H_

#include <string>
#include <vector>

#include "base/consoleOut.h"
#include "folds/foldLabels.h"
#include "folds/foldRuns.h"

namespace tobrik {

// Writes the progress lines of the runs of one split, run by run.
class ImageLineWriter {
 public:
  ImageLineWriter(const Split& split, ConsoleOut& out);

  // Writes the lines of the images of `run`.  A run whose lines are long
  // (many scenes over many folds) is written piece by piece, so memory
  // stays small whatever the length of a line.
  void put(const SplitRun& run);

 private:
  template <typename Put>
  void forEachPiece(const SplitRun& run, Put&& put);

  const Split& split_;
  ConsoleOut& out_;
  int folds_;
  // " 0 1 2 ... folds-1", and where the entry of each fold starts in it (one
  // more: its end), so that every list is made of slices of it.
  std::string allFolds_;
  std::vector<size_t> at_;
  std::string list_;  // the fold list of the current run
};

}  // namespace tobrik

#endif  // TOBRIK_APPS_CROSSSPLIT_IMAGELINES_H_
