// The fold label file: which runs of images form scenes, and in which folds
// each scene is test data (in every other fold it is training data).
//
// The file is a text of decimal integers separated by any white space:
//
//   sceneCount foldCount
//   unused start end testFoldCount fold...     (sceneCount times)
//
// `start` and `end` are 0-based, inclusive image indices; fold numbers count
// from 1.  Text after the last declared record is never read.
#ifndef TOBRIK_APPS_FOLDLABELS_H_
#define TOBRIK_APPS_FOLDLABELS_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "consoleOut.h"

// The images of one scene: 0-based indices, both ends inclusive.  Nothing
// ties a range to the real number of images; start > end covers nothing.
struct SceneRange {
  int32_t start;
  int32_t end;
};

// One row per scene of N marks, 1 where the scene is test data in that fold
// and -1 where it is training data.  Held as each row's test folds, so that
// memory follows the size of the file and not scenes x N.
class FoldLabelTable {
 public:
  // Returns the number of rows.
  size_t size() const { return testFolds_.size(); }

  // Returns the mark of `fold` (0-based) in row `scene`: 1 or -1.
  int mark(size_t scene, int fold) const;

  // Returns the 0-based folds in which row `scene` is test data, ascending and
  // without repeats.
  const std::vector<int>& testFolds(size_t scene) const {
    return testFolds_[scene];
  }

  // Appends a row whose marks are 1 for the 0-based folds in `testFolds`
  // (in any order, repeats allowed) and -1 for all others.
  void appendRow(std::vector<int> testFolds);

  // Drops the rows from `rows` on.
  void truncate(size_t rows) {
    if (rows < testFolds_.size()) testFolds_.resize(rows);
  }

 private:
  std::vector<std::vector<int>> testFolds_;
};

// Reads the fold label file at `path`, appending one range and one row per
// scene and writing "\n Processing scene label <s>" to `out` before each
// record.  Returns the fold count N.  Returns -1, after logging an error that
// names the file, the scene and the offending token, when the file cannot be
// opened, its header cannot be read, or a record is malformed.
int readFoldLabels(const std::string& path, std::vector<SceneRange>& ranges,
                   FoldLabelTable& table, ConsoleOut& out);

// Like readFoldLabels(), from a stream; `path` only names it in messages.
int readFoldLabels(std::istream& in, const std::string& path,
                   std::vector<SceneRange>& ranges, FoldLabelTable& table,
                   ConsoleOut& out);

#endif  // TOBRIK_APPS_FOLDLABELS_H_
