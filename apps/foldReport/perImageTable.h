// The split per image: the CSV text foldReport -perImage writes, one line per
// image with the folds it is test and training data in, so that another
// program (a Python data loader, scikit-learn's PredefinedSplit) can take
// the split without reading the label file.  A pure function; safe to call
// from any thread.
#ifndef TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_
#define TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foldLabels.h"
#include "tbkImageSequence.h"
#include "toolMessages.h"  // appendCsvName(), which the tables use

namespace tobrik {

// The header line of the table.
constexpr char kPerImageHeader[] = "index,name,scene,testFolds,trainingFolds\n";

// Returns the table of the split that the tables make of `input`: the
// header, then per image its index, its name (quoted as RFC 4180 asks when it
// holds a comma, a double quote, CR or LF), the number of the first record
// in the file that covers it (empty when none does), and the folds, counting
// from 1, ascending and space-separated, in which crossSplit writes it into
// the test and into the training file (a fold in both cells: the image
// leaks there).  Lines end in a line feed.  Never fails.
std::string perImageTable(const tbkImageSequence& input, const Split& split,
                          const std::vector<int32_t>& sceneNumbers);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_PERIMAGETABLE_H_
