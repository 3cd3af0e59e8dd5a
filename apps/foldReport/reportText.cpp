#include "reportText.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// The test share of a fold in percent; negative when it has no names.
double testShare(const FoldStatistics& fold) {
  const size_t all = fold.trainImages + fold.testImages;
  return all == 0 ? -1.0
                  : 100.0 * static_cast<double>(fold.testImages) /
                        static_cast<double>(all);
}

std::string shareText(double share) {
  if (share < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", share);
  return text;
}

}  // namespace

std::string reportJson(const SplitStatistics& stats,
                       const ReportSources& sources) {
  using Json = nlohmann::ordered_json;
  Json perFold = Json::array();
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const FoldStatistics& f = stats.perFold[k];
    perFold.push_back(Json{{"fold", k + 1},
                           {"trainImages", f.trainImages},
                           {"testImages", f.testImages},
                           {"testScenes", f.testScenes},
                           {"leakedImages", f.leakedImages}});
  }
  Json report{{"imageSequence", sources.imageSequence},
              {"foldLabels", sources.foldLabels},
              {"images", stats.images},
              {"scenes", stats.scenes},
              {"folds", stats.perFold.size()},
              {"perFold", std::move(perFold)},
              {"uncoveredImages", stats.uncoveredImages},
              {"warnings", sources.warnings}};
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string foldTable(const SplitStatistics& stats) {
  static const char* const kHeads[] = {"fold",        "train images",
                                       "test images", "test share",
                                       "test scenes", "leaked images"};
  constexpr size_t kColumns = sizeof kHeads / sizeof kHeads[0];
  std::vector<std::vector<std::string>> rows;
  rows.emplace_back(kHeads, kHeads + kColumns);
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const FoldStatistics& f = stats.perFold[k];
    rows.push_back({std::to_string(k + 1), std::to_string(f.trainImages),
                    std::to_string(f.testImages), shareText(testShare(f)),
                    std::to_string(f.testScenes),
                    std::to_string(f.leakedImages)});
  }
  size_t widths[kColumns] = {};
  for (const auto& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::string table;
  for (const auto& row : rows) {
    for (size_t c = 0; c < kColumns; ++c) {
      table += (c == 0 ? "" : "  ");
      table += std::string(widths[c] - row[c].size(), ' ') + row[c];
    }
    table += '\n';
  }

  int smallest = -1, largest = -1;
  for (size_t k = 0; k < stats.perFold.size(); ++k) {
    const double share = testShare(stats.perFold[k]);
    if (share < 0) continue;
    const int fold = static_cast<int>(k);
    if (smallest < 0 || share < testShare(stats.perFold[smallest])) {
      smallest = fold;
    }
    if (largest < 0 || share > testShare(stats.perFold[largest])) {
      largest = fold;
    }
  }
  if (smallest < 0) return table + "test share: no fold holds images\n";
  return table + "test share: smallest " +
         shareText(testShare(stats.perFold[smallest])) + " (fold " +
         std::to_string(smallest + 1) + "), largest " +
         shareText(testShare(stats.perFold[largest])) + " (fold " +
         std::to_string(largest + 1) + ")\n";
}
