/*
 * Turns the split statistics, and the duplicate report when there is one, into JSON and into an
 * aligned text table. foldTableRows() makes the cells, which foldTable() pads and follows with
 * summary lines. A null `duplicates` leaves out the duplicate keys, columns and notes. Otherwise
 * its perFold is read at the same index as the statistics' perFold, so it must hold at least as
 * many folds, in the same order.
 */
#include "foldReport/reportText.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tobrik {

namespace {

// The test share of a fold in percent; negative when it has no names.
double testShare(const FoldStatistics& fold) {
  // The whole is the fold's own training and test images, not the collection: 150 training and 50
  // test images give 25.0.
  const size_t all = fold.trainImages + fold.testImages;
  return all == 0 ? -1.0
                  : 100.0 * static_cast<double>(fold.testImages) /
                        static_cast<double>(all);
}

std::string shareText(double share) {
  // Catches testShare()'s negative mark for a fold without images, which would otherwise print as
  // "-1.0%".
  if (share < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", share);
  return text;
}

}  // namespace

std::string reportJson(const SplitStatistics& stats,
                       const ReportSources& sources,
                       const DuplicateReport* duplicates,
                       const tbkImageSequence& input) {
  using Json = nlohmann::ordered_json;
  auto leaks = [&](const DuplicateLeaks& found) {
    // An explicit array, so that a fold without pairs gives [] and not null.
    Json first = Json::array();
    for (const DuplicatePair& pair : found.first) {
      first.push_back(Json{{"testIndex", pair.testIndex},
                           {"testName", input.nameView(pair.testIndex)},
                           {"trainIndex", pair.trainIndex},
                           {"trainName", input.nameView(pair.trainIndex)},
                           {"distance", pair.distance},
                           {"orientation", orientationName(pair.orientation)}});
    }
    // The count comes from its own field, not from the length of the `first` list.
    return Json{{"count", found.count},
                {"testImages", found.testImages},
                {"first", std::move(first)}};
  };
  Json perFold = Json::array();
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const FoldStatistics& f = stats.perFold[k];
    // ordered_json keeps the keys in the order they are added, so the order here is the order in
    // the output.
    Json fold{{"fold", k + 1},
              {"trainImages", f.trainImages},
              {"testImages", f.testImages},
              {"testScenes", f.testScenes},
              {"leakedImages", f.leakedImages}};
    if (duplicates != nullptr) {
      fold["exactDuplicateLeaks"] = leaks(duplicates->perFold[k].exact);
      fold["nearDuplicateLeaks"] = leaks(duplicates->perFold[k].near);
      fold["blankTestImages"] = duplicates->perFold[k].blankTestImages;
    }
    perFold.push_back(std::move(fold));
  }
  Json report{{"imageSequence", sources.imageSequence},
              {"foldLabels", sources.foldLabels},
              {"images", stats.images},
              {"scenes", stats.scenes},
              {"folds", stats.perFold.size()},
              {"perFold", std::move(perFold)},
              {"uncoveredImages", stats.uncoveredImages}};
  if (duplicates != nullptr) {
    report["undecodableImages"] = duplicates->undecodable.size();
    Json first = Json::array();
    // At most kFirstBlank blank images are listed; the count below still covers them all.
    for (size_t j = 0; j < duplicates->blank.size() && j < kFirstBlank; ++j) {
      const size_t i = duplicates->blank[j];
      first.push_back(Json{{"index", i}, {"name", input.nameView(i)}});
    }
    report["blankImages"] =
        Json{{"count", duplicates->blank.size()}, {"first", std::move(first)}};
  }
  report["warnings"] = sources.warnings;
  // With the replace handler, a name that is not valid UTF-8 gets U+FFFD; the default handler
  // would throw and lose the whole report.
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<std::vector<std::string>> foldTableRows(
    const SplitStatistics& stats, const DuplicateReport* duplicates) {
  std::vector<std::vector<std::string>> rows;
  // Each row below must have as many cells as this header, because foldTable() takes the column
  // count from it and indexes every row by it.
  rows.push_back({"fold", "train images", "test images", "test share",
                  "test scenes", "leaked images"});
  if (duplicates != nullptr) {
    rows[0].push_back("exact duplicate leaks");
    rows[0].push_back("near duplicate leaks");
  }
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const FoldStatistics& f = stats.perFold[k];
    rows.push_back({std::to_string(k + 1), std::to_string(f.trainImages),
                    std::to_string(f.testImages), shareText(testShare(f)),
                    std::to_string(f.testScenes),
                    std::to_string(f.leakedImages)});
    if (duplicates != nullptr) {
      // Exact before near, as in the header. A cell "12 (5)" means 12 pairs with 5 distinct test
      // images among them.
      for (const DuplicateLeaks* kind :
           {&duplicates->perFold[k].exact, &duplicates->perFold[k].near}) {
        rows.back().push_back(std::to_string(kind->count) + " (" +
                              std::to_string(kind->testImages) + ")");
      }
    }
  }
  return rows;
}

std::string foldTable(const SplitStatistics& stats,
                      const DuplicateReport* duplicates) {
  const std::vector<std::vector<std::string>> rows =
      foldTableRows(stats, duplicates);
  // The header row is there even without folds, so rows[0] exists.
  const size_t columns = rows[0].size();
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < columns; ++c) {
      // Widths count bytes, which equal characters here because the cells are plain ASCII.
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::string table;
  for (const auto& row : rows) {
    for (size_t c = 0; c < columns; ++c) {
      table += (c == 0 ? "" : "  ");
      // Pads on the left, so numbers line up at the right: under "fold", fold 7 becomes three
      // spaces and "7". The subtraction cannot wrap, as each width is the column's maximum.
      table += std::string(widths[c] - row[c].size(), ' ') + row[c];
    }
    table += '\n';
  }

  if (duplicates != nullptr) {
    table +=
        "duplicate leaks: pairs of a test and a training image (the distinct "
        "test images among them)\n";
  }
  if (duplicates != nullptr && !duplicates->blank.empty()) {
    // One line: the blank images are no pair, but a fold whose test and
    // training data both hold some still learns "blank" from training.
    table += "blank images: " + std::to_string(duplicates->blank.size()) +
             ", in no pair; blank test images beside blank training images, "
             "by fold:";
    for (const FoldDuplicates& fold : duplicates->perFold) {
      table += " " + std::to_string(fold.blankTestImages);
    }
    table += '\n';
  }
  // One past the last fold serves as "none yet", since no fold has that index.
  const size_t none = stats.perFold.size();
  size_t smallest = none, largest = none;
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const double share = testShare(stats.perFold[k]);
    // A fold without images has the share -1 and would otherwise always win as the smallest.
    if (share < 0) continue;
    // The test for `none` comes first, which keeps perFold from being read past its end. The
    // strict comparison leaves a tie with the earlier fold: shares of 20, 25 and 20 percent name
    // fold 1 as smallest and fold 2 as largest.
    if (smallest == none || share < testShare(stats.perFold[smallest])) {
      smallest = k;
    }
    if (largest == none || share > testShare(stats.perFold[largest])) {
      largest = k;
    }
  }
  // Also taken when there are no folds at all, as `none` is then 0 and the loop never runs. Past
  // this point `largest` is set too, because the first fold with images sets both.
  if (smallest == none) return table + "test share: no fold holds images\n";
  return table + "test share: smallest " +
         shareText(testShare(stats.perFold[smallest])) + " (fold " +
         std::to_string(smallest + 1) + "), largest " +
         shareText(testShare(stats.perFold[largest])) + " (fold " +
         std::to_string(largest + 1) + ")\n";
}

}  // namespace tobrik
