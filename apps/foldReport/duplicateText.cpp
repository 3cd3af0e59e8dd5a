/*
 * Turns the result of a duplicate search into warning lines and a CSV table, and records which map
 * columns show a leaking test image. The two text builders work from a finished DuplicateReport
 * and look up image names in the input sequence by image index. The column marks are filled
 * earlier, while the search runs: it calls the marker from its threads, and the flags are copied
 * out once those calls have ended. Folds and groups count from 0 in the data and from 1 in the
 * text.
 */
#include "foldReport/duplicateText.h"

#include "common/toolMessages.h"
#include "duplicates/imageFingerprint.h"
#include "foldReport/perImageTable.h"
#include "folds/foldAudit.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// With seven undecodable images, five are named and the list then ends in "; ...", while the count
// in front still says seven.
constexpr size_t kUndecodableNamed = 5;

// The distance must not be negative, since it is cast to size_t for the count. The orientation is
// mentioned only when it is not kAsIs.
std::string pairText(const DuplicatePair& pair, const tbkImageSequence& input) {
  return "test " +
         auditImageText(pair.testIndex, input.nameView(pair.testIndex)) +
         ", training " +
         auditImageText(pair.trainIndex, input.nameView(pair.trainIndex)) +
         ", " + auditCount(static_cast<size_t>(pair.distance), "bit", "bits") +
         " apart" +
         (pair.orientation == Orientation::kAsIs
              ? std::string()
              : " (training is test " + orientationName(pair.orientation) +
                    ")");
}

// Folds {0, 2} are appended as "1 3". An empty list appends nothing, which leaves the CSV field
// empty.
void appendFolds(std::string& out, const std::vector<int>& folds) {
  for (size_t k = 0; k < folds.size(); ++k) {
    if (k > 0) out.push_back(' ');
    out += std::to_string(folds[k] + 1);
  }
}

}  // namespace

// Keeps a reference to `columns` and the bare pointer `positions`, so both must outlive this
// object and its marker.
LeakColumns::LeakColumns(const MapColumns& columns, size_t folds,
                         const std::vector<uint32_t>* positions)
    : columns_(columns),
      folds_(folds),
      positions_(positions),
      marks_(
          new std::atomic<bool>[folds * static_cast<size_t>(columns.count())]) {
  const size_t cells = folds * static_cast<size_t>(columns.count());
  // Before C++20, new[] leaves the atomics without a value, so each flag is cleared before a
  // thread can set one.
  for (size_t c = 0; c < cells; ++c) marks_[c].store(false);
}

LeakMarker LeakColumns::marker() {
  // Marks are set from every thread; each is only ever set.
  return [this](int fold, size_t test) {
    // `test` is an image index. It is not range-checked, so `positions_` needs an entry for each
    // image the search can report.
    const int64_t at = positions_ != nullptr ? (*positions_)[test]
                                             : static_cast<int64_t>(test);
    // The range is half-open: `second` is one past the last column to mark.
    const auto span = columns_.columnsOf(at, at + 1);
    const size_t width = static_cast<size_t>(columns_.count());
    for (int c = span.first; c < span.second; ++c) {
      // Flags lie fold by fold: with 1200 columns, fold 2 and column 5 use flag 2405. Relaxed
      // order is enough because no other data is published through a flag.
      marks_[static_cast<size_t>(fold) * width + static_cast<size_t>(c)].store(
          true, std::memory_order_relaxed);
    }
  };
}

// Call this after the marking threads have finished, or late marks are missed. The result packs
// its bits, so it could not itself take marks from several threads at once.
std::vector<std::vector<bool>> LeakColumns::marked() const {
  const size_t width = static_cast<size_t>(columns_.count());
  std::vector<std::vector<bool>> result(folds_, std::vector<bool>(width));
  for (size_t f = 0; f < folds_; ++f) {
    for (size_t c = 0; c < width; ++c)
      result[f][c] = marks_[f * width + c].load();
  }
  return result;
}

std::vector<std::string> duplicateLines(const DuplicateReport& report,
                                        const tbkImageSequence& input) {
  std::vector<std::string> lines;
  if (!report.undecodable.empty()) {
    std::string named;
    for (size_t k = 0; k < report.undecodable.size() && k < kUndecodableNamed;
         ++k) {
      const size_t i = report.undecodable[k];
      named += (k == 0 ? "" : "; ") + auditImageText(i, input.nameView(i)) +
               ", read from " + triedPathText(input, i);
      // `problems` runs parallel to `undecodable`. A missing or empty entry just leaves the reason
      // out.
      if (k < report.problems.size() && !report.problems[k].empty()) {
        named += ": " + tbkPrintable(report.problems[k]);
      }
    }
    if (report.undecodable.size() > kUndecodableNamed) named += "; ...";
    named += directoryOriginText(input);
    lines.push_back(
        "duplicate search: " +
        auditCount(report.undecodable.size(), "image cannot", "images cannot") +
        " be decoded and " + (report.undecodable.size() == 1 ? "is" : "are") +
        " left out (" + named + ")");
  }
  if (!report.blank.empty()) {
    std::string line =
        "duplicate search: " +
        auditCount(report.blank.size(), "image is", "images are") +
        " blank (every pixel one value) and in no pair (first: " +
        auditImageText(report.blank[0], input.nameView(report.blank[0])) + ")";
    // Summed over folds, so an image counted in two folds adds two.
    size_t tests = 0;
    for (const FoldDuplicates& fold : report.perFold) {
      tests += fold.blankTestImages;
    }
    if (tests > 0) {
      line += "; " + std::to_string(tests) +
              " test images of all folds are blank while blank images are "
              "training data there";
    }
    lines.push_back(std::move(line));
  }
  for (size_t f = 0; f < report.perFold.size(); ++f) {
    const FoldDuplicates& fold = report.perFold[f];
    if (fold.exact.count == 0 && fold.near.count == 0) continue;
    // Relies on a non-zero count coming with at least one stored pair: when the exact list is
    // empty, the first near pair is read unchecked.
    DuplicatePair first =
        !fold.exact.first.empty() ? fold.exact.first[0] : fold.near.first[0];
    // When both kinds occur, the lesser of the two leading pairs is named, so a near pair can come
    // before an exact one.
    if (!fold.exact.first.empty() && !fold.near.first.empty() &&
        fold.near.first[0] < first) {
      first = fold.near.first[0];
    }
    lines.push_back(
        "fold audit: " + auditFoldText(static_cast<int>(f)) + ": " +
        std::to_string(fold.exact.count) + " exact and " +
        std::to_string(fold.near.count) +
        " near duplicate pairs of a test and a training image, at most " +
        auditCount(static_cast<size_t>(report.maxDistance), "bit", "bits") +
        " apart (first: " + pairText(first, input) + ")");
  }
  // One hint, for the first fold that qualifies: the cause is the same in
  // every fold, and one line says it.
  for (size_t f = 0; f < report.perFold.size(); ++f) {
    const FoldDuplicates& fold = report.perFold[f];
    const size_t all = fold.exact.count + fold.near.count;
    const SameFileNameLeaks& same = fold.sameFileName;
    // Doubling the count avoids rounding a half down: 3 of 7 gives 6 < 7 and is skipped, while 3
    // of 6 qualifies. `same.first` is tested here because it is dereferenced below.
    if (same.count < kSameFileNameLeaks || 2 * same.count < all ||
        !same.first) {
      continue;
    }
    const DuplicatePair& pair = *same.first;
    lines.push_back(
        "fold audit: " + auditFoldText(static_cast<int>(f)) + ": " +
        std::to_string(same.count) + " of " + std::to_string(all) +
        " duplicate leaks share their file name in different folders "
        "(first: test " +
        auditImageText(pair.testIndex, input.nameView(pair.testIndex)) +
        ", training " +
        auditImageText(pair.trainIndex, input.nameView(pair.trainIndex)) +
        "): are the scenes keyed on the wrong part of the path? "
        "makeFoldLabels -sceneKey '([^/]+)$' groups by file name");
    break;
  }
  return lines;
}

// Each row must keep the header's eight fields, hence seven commas outside the quoted name. Adding
// a column means changing the header and all three row forms together.
std::string duplicatesTable(const DuplicateReport& report,
                            const tbkImageSequence& input) {
  std::string out =
      "kind,group,index,name,group2,distance,leakFolds,orientation\n";
  for (size_t g = 0; g < report.groups.size(); ++g) {
    const DuplicateGroup& group = report.groups[g];
    const std::string number = std::to_string(g + 1);
    for (uint32_t i : group.images) {
      // The image index is written as it is, from 0, unlike the group number beside it.
      out += "image," + number + "," + std::to_string(i) + ",";
      appendCsvName(out, input.nameView(i));
      out += ",,,,\n";
    }
    if (group.copies) {
      out += "exact," + number + ",,,,0,";
      appendFolds(out, group.leakFolds);
      out += ",\n";
    }
  }
  // `first` and `second` also count from 0, and adding one makes them match the group numbers
  // written above.
  for (const DuplicateGroupPair& pair : report.groupPairs) {
    out += std::string(pair.exact ? "exact," : "near,") +
           std::to_string(pair.first + 1) + ",,," +
           std::to_string(pair.second + 1) + "," +
           std::to_string(pair.distance) + ",";
    appendFolds(out, pair.leakFolds);
    out += "," + orientationName(pair.orientation) + "\n";
  }
  return out;
}

}  // namespace tobrik
