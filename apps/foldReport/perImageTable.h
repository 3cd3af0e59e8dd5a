// The split per image: the CSV text foldReport -perImage writes, one line per
// image with the folds it is test and training data in, so that another
// program (a Python data loader, scikit-learn's PredefinedSplit) can take
// the split without reading the label file.  The table is made in pieces of
// about kPerImagePiece bytes, so that a table of a million images in a
// thousand folds (4 GB) never lies in memory whole.  Pure functions; safe to
// call from any thread.
#ifndef TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_
#define TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/toolMessages.h"  // appendCsvName(), which the tables use
#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// The header line of the table.
constexpr char kPerImageHeader[] = "index,name,scene,testFolds,trainingFolds\n";

// The size of the pieces the table is handed on in: each is whole lines,
// at most this plus one line.
constexpr size_t kPerImagePiece = size_t{1} << 20;

// Hands the table of the split that the tables make of `input` to `put`, in
// order, in pieces of whole lines: the header, then per image its index, its
// name (quoted as RFC 4180 asks when it holds a comma, a double quote, CR or
// LF), its scene's number (`sceneNumbers` of the first scene covering it;
// empty when none does), and the folds, counting from 1, ascending and
// space-separated, in which crossSplit writes it into the test and into the
// training file (a fold in both cells: the image leaks there).  Lines end in
// a line feed.  Returns false as soon as `put` does, true after the last
// piece; never fails itself.
bool putPerImageTable(const tbkImageSequence& input, const Split& split,
                      const std::vector<int32_t>& sceneNumbers,
                      const std::function<bool(std::string_view)>& put);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_
