// The fold label file: which runs of images form scenes, and in which folds
// each scene is test data (in every other fold it is training data).
//
// The file is a text of decimal integers separated by any white space:
//
//   sceneCount foldCount
//   number start end testFoldCount fold...     (sceneCount times)
//
// `start` and `end` are 0-based, inclusive image indices; fold numbers count
// from 1.  `number` names the scene a record belongs to: makeFoldLabels
// writes one record per run of a scene's images, all with the scene's number
// (from 1); the split itself does not depend on it.  Text after the last
// declared record is never read.
#ifndef TOBRIK_FOLDS_FOLDLABELS_H_
#define TOBRIK_FOLDS_FOLDLABELS_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// Most folds a label file may have for the tools that read it: crossSplit
// writes two files per fold, and foldReport draws a band per fold.  A tool
// that writes label files refuses more.
constexpr int kMaxFoldCount = 100000;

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

// What reading a fold label file gave.  The tables are filled only when the
// file was accepted; otherwise they are as the caller passed them.
struct FoldLabelRead {
  int foldCount = -1;       // N from the header; -1 when it was not read
  int64_t scenesBegun = 0;  // records begun before reading stopped
  std::string error;        // empty when accepted; else where and what
  // The first field of each record, in file order; empty unless accepted.
  std::vector<int32_t> sceneNumbers;
  bool ok() const { return error.empty(); }
};

// Reads the fold label file at `path`, appending one range and one row per
// scene.  Returns the fold count; on failure (the file cannot be opened or
// read, is UTF-16 text, its header cannot be read, or a record is malformed)
// the count is -1 and `error` names the scene and the offending token, with
// outside bytes made printable.  Prints and logs nothing.
FoldLabelRead readFoldLabels(const std::string& path,
                             std::vector<SceneRange>& ranges,
                             FoldLabelTable& table);

// Like readFoldLabels(), from the bytes of a stream.
FoldLabelRead readFoldLabels(std::istream& in, std::vector<SceneRange>& ranges,
                             FoldLabelTable& table);

// Returns "cannot read fold label file <path>: <error>", the line a tool
// logs for a read that failed.
std::string foldLabelErrorText(const std::string& path,
                               const FoldLabelRead& read);

#endif  // TOBRIK_FOLDS_FOLDLABELS_H_
