// FoldFiles: the training and test files of every fold, written straight from
// the input sequence and the runs of the split, never building the fold
// sequences.
//
// Every fold file is a concatenation of runs of the input's images, each
// image as often in a row as covering scenes put it there: a run that `test`
// of its covering scenes make test data in a fold stands `test` times in a
// row in that fold's test file, and `train` times in its training file (the
// uses of the run sweep, foldRuns.h).  The files are written by one
// SequenceWriter, which formats the lines of the covered images once, so
// memory is the input, its lines and the runs, whatever the number of
// folds.  The bytes are those that writing the fold sequences with
// tbkImageSequence::write() would give.
//
// Thread safety: once made, a FoldFiles is only read; several threads may
// write different files from one at once, each into its own AtomicFile.
#ifndef TOBRIK_APPS_CROSSSPLIT_FOLDFILES_H_
#define TOBRIK_APPS_CROSSSPLIT_FOLDFILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/atomicFile.h"
#include "folds/foldLabels.h"
#include "io/sequenceWriter.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

class FoldFiles {
 public:
  // Formats the lines of `input` and finds the runs that `split` makes of
  // it.  Every file gets `directory` as its "dir".
  FoldFiles(const tbkImageSequence& input, const Split& split,
            const std::string& directory);

  // Writes the training (`test` false) or test file of fold index `fold`
  // into `file`.  Returns success, or how it failed ("cannot write image
  // sequence <path>: " and the system's reason, or what makes a name or the
  // directory unfit for XML).
  Status write(int fold, bool test, AtomicFile& file) const;

  // Returns the bytes of that file, for tests.
  std::string text(int fold, bool test) const;

  // Returns the size of all the fold files together, in bytes.
  size_t totalBytes() const { return totalBytes_; }

 private:
  struct Run {
    int64_t first, last;  // images [first, last)
    uint32_t scenes;      // covering scenes
  };
  // Returns the images of the file, in order, with how often each is there.
  std::vector<tobrik::NameRange> rangesOf(int fold, bool test) const;

  // Has the writer keep the lines of the covered runs, and sets
  // totalBytes_.
  void keepLines(int foldCount);

  tobrik::SequenceWriter writer_;
  std::vector<Run> runs_;
  size_t totalBytes_ = 0;
  // Per fold: (run, how many covering scenes make it test data there), in
  // run order.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> testRuns_;
};

}  // namespace tobrik

#endif  // TOBRIK_APPS_CROSSSPLIT_FOLDFILES_H_
