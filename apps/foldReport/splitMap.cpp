#include "splitMap.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

constexpr int kRightMargin = 16;
constexpr int kLegendRow = 22;
constexpr int kSwatch = 14;
// The scene band's greys, by scene parity; light grey for images in no
// scene.  None of them is one of the four class colours.
const cv::Scalar kSceneEven(150, 150, 150);
const cv::Scalar kSceneOdd(96, 96, 96);
const cv::Scalar kNoScene(240, 240, 240);
const cv::Scalar kInk(0, 0, 0);
const cv::Scalar kPaper(255, 255, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.4;

cv::Scalar bgr(uint32_t rgb) {
  return cv::Scalar(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

cv::Scalar colourOf(MapCell cell) {
  switch (cell) {
    case MapCell::kLeak:
      return bgr(kLeakColour);
    case MapCell::kTest:
      return bgr(kTestColour);
    case MapCell::kTraining:
      return bgr(kTrainingColour);
    case MapCell::kNone:
      break;
  }
  return bgr(kNoneColour);
}

void text(cv::Mat& image, const std::string& words, int x, int baseline) {
  cv::putText(image, words, cv::Point(x, baseline), kFont, kFontScale, kInk, 1,
              cv::LINE_8);
}

// Text right-aligned to end at `right`.
void textEndingAt(cv::Mat& image, const std::string& words, int right,
                  int baseline) {
  int base = 0;
  cv::Size size = cv::getTextSize(words, kFont, kFontScale, 1, &base);
  text(image, words, right - size.width, baseline);
}

struct LegendEntry {
  cv::Scalar colour;
  const char* words;
};

std::vector<LegendEntry> legendEntries(bool duplicates) {
  std::vector<LegendEntry> entries = {
      {bgr(kLeakColour), "leakage (training and test)"},
      {bgr(kTestColour), "test"},
      {bgr(kTrainingColour), "training"},
      {bgr(kNoneColour), "in no file"},
      {kSceneEven, "scenes, alternating"},
  };
  if (duplicates) {
    entries.push_back({bgr(kDuplicateMarkColour),
                       "above a band: test image with a duplicate in "
                       "training"});
  }
  return entries;
}

// Calls place(entry, x, row) for each legend entry, starting a new row where
// the next entry would pass `right`; returns the number of rows.
template <typename Place>
int placeLegend(int right, bool duplicates, Place&& place) {
  int x = SplitMapLayout::kPlotLeft, row = 0;
  for (const LegendEntry& entry : legendEntries(duplicates)) {
    int base = 0;
    const int width =
        kSwatch + 6 +
        cv::getTextSize(entry.words, kFont, kFontScale, 1, &base).width;
    if (x > SplitMapLayout::kPlotLeft && x + width > right) {
      x = SplitMapLayout::kPlotLeft;
      ++row;
    }
    place(entry, x, row);
    x += width + 24;
  }
  return row + 1;
}

// Fills the columns [begin, end) of the band at `top` with `colour`.
void fill(cv::Mat& image, int top, int begin, int end,
          const cv::Scalar& colour) {
  cv::rectangle(image,
                cv::Rect(SplitMapLayout::kPlotLeft + begin, top, end - begin,
                         SplitMapLayout::kBandHeight),
                colour, cv::FILLED, cv::LINE_8);
}

}  // namespace

SplitMapLayout::SplitMapLayout(int folds, int plotColumns, bool duplicates)
    : width(kPlotLeft + std::max(plotColumns, 1) + kRightMargin),
      sceneTop(bandTop(std::max(folds, 0)) + kBandGap),
      legendTop(sceneTop + kBandHeight + 2 * kBandGap) {
  const int rows = placeLegend(width - kRightMargin, duplicates,
                               [](const LegendEntry&, int, int) {});
  height = legendTop + rows * kLegendRow + 8;
}

int64_t splitMapPixels(int folds, int columns) {
  SplitMapLayout layout(folds, columns, true);
  return static_cast<int64_t>(layout.width) * layout.height;
}

int64_t splitMapHeight(int folds, int columns, bool duplicates) {
  return SplitMapLayout(folds, columns, duplicates).height;
}

// Each band adds the same rows, so the answer is one division.  The pixel
// count is taken as splitMapPixels() takes it, with the marks' legend entry.
int mostFoldsForMap(int columns, bool duplicates, int64_t maxPixels) {
  const SplitMapLayout empty(0, columns, duplicates);
  const SplitMapLayout widest(0, columns, true);
  const int64_t perFold =
      SplitMapLayout::kBandHeight + SplitMapLayout::kBandGap;
  const int64_t room = std::min<int64_t>(
      kMaxMapHeight - empty.height, maxPixels / widest.width - widest.height);
  return static_cast<int>(std::max<int64_t>(0, room / perFold));
}

cv::Mat drawSplitMap(const FoldMapCells& cells, int foldCount,
                     const std::string& title,
                     const DuplicateReport* duplicates) {
  const SplitMapLayout layout(foldCount, cells.columns, duplicates != nullptr);
  cv::Mat image(layout.height, layout.width, CV_8UC3, kPaper);
  text(image, title, SplitMapLayout::kPlotLeft, 20);
  const int numberRight = SplitMapLayout::kPlotLeft - 8;
  const int baselineInBand = SplitMapLayout::kBandHeight - 3;

  // Equal neighbouring cells become one rectangle.
  auto drawRow = [&](int top, auto&& colourAt) {
    for (int begin = 0; begin < cells.columns;) {
      int end = begin + 1;
      while (end < cells.columns && colourAt(end) == colourAt(begin)) ++end;
      fill(image, top, begin, end, colourAt(begin));
      begin = end;
    }
  };
  for (int f = 0; f < foldCount; ++f) {
    const int top = layout.bandTop(f);
    textEndingAt(image, std::to_string(f + 1), numberRight,
                 top + baselineInBand);
    drawRow(top, [&](int c) { return colourOf(cells.at(f, c)); });
    if (duplicates == nullptr) continue;
    const std::vector<bool>& marked =
        duplicates->perFold[static_cast<size_t>(f)].markedColumns;
    for (int c = 0; c < cells.columns; ++c) {
      if (!marked[static_cast<size_t>(c)]) continue;
      cv::rectangle(image,
                    cv::Rect(SplitMapLayout::kPlotLeft + c, top - kMarkHeight,
                             1, kMarkHeight),
                    bgr(kDuplicateMarkColour), cv::FILLED, cv::LINE_8);
    }
  }
  textEndingAt(image, "scenes", numberRight, layout.sceneTop + baselineInBand);
  drawRow(layout.sceneTop, [&](int c) {
    int scene = cells.sceneOfColumn[static_cast<size_t>(c)];
    return scene < 0 ? kNoScene : scene % 2 == 0 ? kSceneEven : kSceneOdd;
  });

  // The legend: a swatch and its words for each class, then the scenes.
  placeLegend(layout.width - kRightMargin, duplicates != nullptr,
              [&](const LegendEntry& entry, int x, int row) {
                const int top = layout.legendTop + 4 + row * kLegendRow;
                cv::rectangle(image, cv::Rect(x, top, kSwatch, kSwatch),
                              entry.colour, cv::FILLED, cv::LINE_8);
                text(image, entry.words, x + kSwatch + 6, top + 11);
              });
  return image;
}
