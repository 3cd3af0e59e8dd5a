// The statistics of a split as text: the JSON document a pipeline reads and
// the aligned table foldReport prints.
#ifndef TOBRIK_APPS_FOLDREPORT_REPORTTEXT_H_
#define TOBRIK_APPS_FOLDREPORT_REPORTTEXT_H_

#include <string>
#include <vector>

#include "foldReport/duplicateText.h"
#include "folds/foldStats.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// What the JSON document names besides the counts.
struct ReportSources {
  std::string imageSequence;
  std::string foldLabels;
  std::vector<std::string> warnings;  // the fold audit's lines
};

// Returns the JSON document: {"imageSequence", "foldLabels", "images",
// "scenes", "folds", "perFold": [{"fold", "trainImages", "testImages",
// "testScenes", "leakedImages"}...], "uncoveredImages", "warnings"}, in that
// order, indented, ending in a line feed.  With `duplicates`, each fold also
// has "exactDuplicateLeaks" and "nearDuplicateLeaks", {"count",
// "testImages", "first": [{"testIndex", "testName", "trainIndex",
// "trainName", "distance"}...]}
// (names from `input`) and "blankTestImages", and the document
// "undecodableImages" and "blankImages" {"count", "first": [{"index",
// "name"}...]} (at most kFirstBlank).  Bytes that
// are not UTF-8 become U+FFFD.
std::string reportJson(const SplitStatistics& stats,
                       const ReportSources& sources,
                       const DuplicateReport* duplicates,
                       const tbkImageSequence& input);

// Returns the cells of the table foldTable() prints: the header row, then
// one row per fold.
std::vector<std::vector<std::string>> foldTableRows(
    const SplitStatistics& stats, const DuplicateReport* duplicates = nullptr);

// Returns the table: a header, one line per fold with its test share in
// percent (and, with `duplicates`, its exact and near duplicate leaks as
// "pairs (test images)", with a line that says so), with `duplicates`
// holding blank images a line on them, and a closing line with the smallest
// and largest test share.
std::string foldTable(const SplitStatistics& stats,
                      const DuplicateReport* duplicates = nullptr);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_REPORTTEXT_H_
