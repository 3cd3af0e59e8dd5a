// What foldReport says about duplicate leaks (duplicateLeaks.h finds them):
// the warning lines, the duplicates file, and the map columns that show a
// leaking test image.
//
// Thread safety: the text functions only read their arguments; a
// LeakColumns is marked from any number of threads at once, read once the
// marking is done.
#ifndef TOBRIK_APPS_FOLDREPORT_DUPLICATETEXT_H_
#define TOBRIK_APPS_FOLDREPORT_DUPLICATETEXT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duplicates/duplicateLeaks.h"
#include "foldReport/mapColumns.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Blank images listed in the report, the first by index.
constexpr size_t kFirstBlank = 20;

// The fewest pairs with the same file name that make the -sceneKey hint.
constexpr size_t kSameFileNameLeaks = 3;

// Per fold and map column, whether the column shows a test image of a
// leaking pair.
class LeakColumns {
 public:
  // The columns of `columns`, which show image i at its index, or at
  // (*positions)[i] when `positions` is given; `folds` folds.
  LeakColumns(const MapColumns& columns, size_t folds,
              const std::vector<uint32_t>* positions = nullptr);

  // Returns the marker that findDuplicateLeaks() hands the leaks to; valid
  // while this object lives.
  LeakMarker marker();

  // Returns, per fold, whether each column is marked.
  std::vector<std::vector<bool>> marked() const;

 private:
  const MapColumns& columns_;
  size_t folds_;
  const std::vector<uint32_t>* positions_;
  std::unique_ptr<std::atomic<bool>[]> marks_;  // [fold * columns + column]
};

// Returns the warning lines for `report`: one for the images that could not
// be decoded (the first few named), one for the blank images, one per fold
// with leaks, naming its first pair, and one for the first fold in which at
// least kSameFileNameLeaks and at least half of the leaking pairs share
// their file name (naming the first such pair), suggesting to key the scenes
// on it.
std::vector<std::string> duplicateLines(const DuplicateReport& report,
                                        const tbkImageSequence& input);

// Returns <report>.duplicates.csv: the header
// "kind,group,index,name,group2,distance,leakFolds,orientation", then per
// listed group (numbered from 1) an "image" line per member (group, index,
// name) and, when it holds copies, an "exact" line (group, distance 0, leak
// folds); then an "exact" or "near" line per pair of groups (group, group2,
// distance, leak folds, and what makes group2's picture from group's:
// orientationName(), "as is" but for a search in any orientation).  Names
// are quoted as RFC 4180 has it; folds count from 1, separated by spaces.
std::string duplicatesTable(const DuplicateReport& report,
                            const tbkImageSequence& input);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_DUPLICATETEXT_H_
