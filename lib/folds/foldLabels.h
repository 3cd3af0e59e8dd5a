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
//
// What a file holds is read into a Split, the one value the split layer and
// the tools pass around.  Thread safety: the readers keep no state, so
// threads may read files at once, each into its own Split; a const Split may
// be shared by any number of threads.
#ifndef TOBRIK_FOLDS_FOLDLABELS_H_
#define TOBRIK_FOLDS_FOLDLABELS_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tobrik {

// Most folds a label file may have for the tools that read it: crossSplit
// writes two files per fold, and foldReport draws a band per fold.  A tool
// that writes label files refuses more.
constexpr int kMaxFoldCount = 100000;

// One scene of a split: the images it covers, 0-based and both ends
// inclusive, and the 0-based folds in which it is test data (in every other
// fold it is training data), ascending and without repeats.  Nothing ties a
// range to the real number of images; start > end covers nothing.
struct Scene {
  int32_t start = 0;
  int32_t end = -1;
  std::vector<int> testFolds;
};

// A split: the fold count and the scenes in file order.  Held as each
// scene's test folds, so that memory follows the size of the label file and
// not scenes x folds.  A plain value; threads may share a const one.
struct Split {
  int folds = 0;
  std::vector<Scene> scenes;

  // Appends a scene that is test data in the 0-based folds `testFolds` (in
  // any order, repeats allowed) and training data in all others.
  void addScene(int32_t start, int32_t end, std::vector<int> testFolds);

  // Returns the images [first, last) that scene `s` covers in a sequence of
  // `imageCount` images: its range clipped to the sequence; first >= last
  // when it covers none of them.
  std::pair<int64_t, int64_t> imagesOf(size_t s, int64_t imageCount) const;
};

// What reading a fold label file gave.  The split is filled only when the
// file was accepted; otherwise it is as the caller passed it.
struct FoldLabelRead {
  int foldCount = -1;       // N from the header; -1 when it was not read
  int64_t scenesBegun = 0;  // records begun before reading stopped
  // Success, or "cannot read fold label file <path>: " and where and what.
  Status status;
  // The first field of each record, in file order; empty unless accepted.
  std::vector<int32_t> sceneNumbers;
  bool ok() const { return status.ok(); }
};

// Reads the fold label file at `path` into `split`: its fold count, and one
// scene appended per record.  Returns the fold count; on failure (the file
// cannot be opened or read, is UTF-16 text, its header cannot be read, or a
// record is malformed) the count is -1 and the status names the file, the
// scene and the offending token, with outside bytes made printable.  Prints
// and logs nothing.
FoldLabelRead readFoldLabels(const std::string& path, Split& split);

// Like readFoldLabels(), from the bytes of a stream, which messages call
// `name`.
FoldLabelRead readFoldLabels(std::istream& in, const std::string& name,
                             Split& split);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_FOLDLABELS_H_
