#include "foldReport/splitMap.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "folds/foldRuns.h"

namespace tobrik {

namespace {

constexpr int kRightMargin = 16;
constexpr int kTextLeft = 8;  // the title and the axis caption start here
constexpr int kLegendRow = 22;
constexpr int kSwatch = 14;
constexpr int kTickHeight = 4;
constexpr int kAxisRow = 16;  // the ticks' numbers, then the caption
// The scene band's greys, alternating at each change of scene; light grey
// for images in no scene.  None of them is one of the four class colours.
const cv::Scalar kSceneEven(150, 150, 150);
const cv::Scalar kSceneOdd(96, 96, 96);
const cv::Scalar kNoScene(240, 240, 240);
const cv::Scalar kInk(0, 0, 0);
const cv::Scalar kPaper(255, 255, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.4;
// The widest title foldReport makes: the layout keeps room for it, so that
// no title is cut and a map's layout follows from its size alone.
const char kWidestTitle[] =
    "2147483647 images, 2147483647 scenes, 100000 folds";

cv::Scalar bgr(uint32_t rgb) {
  return cv::Scalar(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

int textWidth(const std::string& words, double scale = kFontScale) {
  int base = 0;
  return cv::getTextSize(words, kFont, scale, 1, &base).width;
}

void text(cv::Mat& image, const std::string& words, int x, int baseline,
          double scale = kFontScale) {
  cv::putText(image, words, cv::Point(x, baseline), kFont, scale, kInk, 1,
              cv::LINE_8);
}

// Text right-aligned to end at `right`.
void textEndingAt(cv::Mat& image, const std::string& words, int right,
                  int baseline) {
  text(image, words, right - textWidth(words), baseline);
}

// Breaks `words` at spaces into lines no wider than `room` where a word
// allows it; a word wider than `room` stands on a line of its own.
std::vector<std::string> wrap(const std::string& words, int room) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < words.size()) {
    size_t end = words.find(' ', begin);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(begin, end - begin);
    if (!lines.empty() && textWidth(lines.back() + " " + word) <= room) {
      lines.back() += " " + word;
    } else {
      lines.push_back(word);
    }
    begin = end + 1;
  }
  return lines;
}

// The room a line of text has on a map `width` pixels wide.
int textRoom(int width) { return width - kTextLeft - 4; }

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

// Calls place(entry, lines, x, row, hanging) for each legend entry of a map
// `width` pixels wide, its words as `lines`, starting a new row where the
// next entry would pass the right margin; returns the number of rows.  The
// rows start under the plot; on a map too narrow for an entry there (a
// small -width), they start at the text margin, reach into the right
// margin, and an entry's words are wrapped over rows of their own, the
// lines after the first under the swatch (`hanging`), so that the legend
// is whole on a map of any width.
template <typename Place>
int placeLegend(int width, bool duplicates, Place&& place) {
  const std::vector<LegendEntry> entries = legendEntries(duplicates);
  int left = SplitMapLayout::kPlotLeft, right = width - kRightMargin;
  for (const LegendEntry& entry : entries) {
    if (left + kSwatch + 6 + textWidth(entry.words) > right) {
      left = kTextLeft;
      right = width - 4;
    }
  }
  const bool hanging = left == kTextLeft;
  const int room = std::max(1, right - left - kSwatch - 6);
  int x = left, row = 0;
  for (const LegendEntry& entry : entries) {
    std::vector<std::string> lines = wrap(entry.words, room);
    if (hanging && lines.size() > 1) {
      std::string rest;
      for (size_t i = 1; i < lines.size(); ++i) {
        rest += (i > 1 ? " " : "") + lines[i];
      }
      lines.resize(1);
      for (std::string& line : wrap(rest, room + kSwatch + 6)) {
        lines.push_back(std::move(line));
      }
    }
    int widest = 0;
    for (const std::string& line : lines) {
      widest = std::max(widest, textWidth(line));
    }
    const int entryWidth = kSwatch + 6 + widest;
    if (x > left && (lines.size() > 1 || x + entryWidth > right)) {
      x = left;
      ++row;
    }
    place(entry, lines, x, row, hanging);
    if (lines.size() > 1) {
      row += static_cast<int>(lines.size()) - 1;
      x = right;  // the next entry starts a row of its own
    } else {
      x += entryWidth + 24;
    }
  }
  return row + 1;
}

// The axis caption, longest first: the first that fits is drawn.
std::vector<std::string> axisCaptions(ImageOrder order) {
  if (order == ImageOrder::kSequence) return {"image index", "index"};
  return {
      "position: images ordered by scene (scenes by first image, "
      "each in sequence order)",
      "position: images ordered by scene", "ordered by scene", "by scene"};
}

// A round step between ticks, 1, 2 or 5 times a power of ten, at least
// `least` images apart.
int64_t roundStep(double least) {
  for (int64_t power = 1;; power *= 10) {
    for (int64_t times : {1, 2, 5}) {
      if (static_cast<double>(power * times) >= least) return power * times;
    }
  }
}

}  // namespace

SplitMapLayout::SplitMapLayout(int folds, int plotColumns, bool duplicates)
    : width(kPlotLeft + std::max(plotColumns, 1) + kRightMargin),
      titleHeight(12 +
                  kTitleRow * static_cast<int>(
                                  wrap(kWidestTitle, textRoom(width)).size())),
      bandGap(duplicates ? kMarkHeight + 2 : kBandGap),
      sceneTop(bandTop(std::max(folds, 0))),
      axisTop(sceneTop + kBandHeight),
      legendTop(axisTop + kTickHeight + 2 * kAxisRow + 6) {
  const int rows =
      placeLegend(width, duplicates,
                  [](const LegendEntry&, const std::vector<std::string>&, int,
                     int, bool) {});
  height = legendTop + rows * kLegendRow + 8;
}

int64_t splitMapPixels(int folds, int columns, bool duplicates) {
  SplitMapLayout layout(folds, columns, duplicates);
  return static_cast<int64_t>(layout.width) * layout.height;
}

int64_t splitMapHeight(int folds, int columns, bool duplicates) {
  return SplitMapLayout(folds, columns, duplicates).height;
}

// Each band adds the same rows, so the answer is one division.
int mostFoldsForMap(int columns, bool duplicates, int64_t maxPixels) {
  const SplitMapLayout empty(0, columns, duplicates);
  const int64_t perFold = SplitMapLayout::kBandHeight + empty.bandGap;
  const int64_t room = std::min<int64_t>(
      kMaxMapHeight - empty.height, maxPixels / empty.width - empty.height);
  return static_cast<int>(std::max<int64_t>(0, room / perFold));
}

MapShares mapShares(const Split& split, const std::vector<PlacedRun>& runs,
                    ImageOrder order, const MapColumns& columns) {
  MapShares map(columns);
  const int folds = std::max(split.folds, 0);
  const int count = columns.count();
  map.order = order;
  map.images = runs.empty() ? 0 : runs.back().last;
  const size_t cells = static_cast<size_t>(folds) * static_cast<size_t>(count);
  map.test.assign(cells, 0);
  map.training.assign(cells, 0);
  map.leaked.assign(cells, 0);
  map.columnImages.assign(static_cast<size_t>(count), 0);
  map.sceneOfColumn.assign(static_cast<size_t>(count), -1);
  if (map.images == 0) return map;
  // Shares are measured on a line where column c spans [c*n, (c+1)*n) and
  // image i spans [i*W, (i+1)*W) (n images, W columns): every column then
  // holds the same n units, and an image that straddles two columns counts
  // in each by its part.  Whole images per column would weigh a column of
  // five images as one of four, and at 5000 images over 1200 columns a fold
  // whose scenes keep falling on the five-image columns would look a sixth
  // less test data than it is.
  const int64_t n = map.images, W = count;
  std::fill(map.columnImages.begin(), map.columnImages.end(),
            static_cast<uint32_t>(n));

  // Per run: the units it puts into each of its columns, then for each fold
  // that uses it, its class there.
  std::vector<uint32_t> inColumn;
  size_t next = 0;  // the runs come in the order placeRuns() made them
  forEachSplitRun(split, map.images, [&](const SplitRun& splitRun) {
    const PlacedRun& run = runs[next++];
    const int64_t begin = run.position,
                  end = run.position + (splitRun.last - splitRun.first);
    const int firstColumn = static_cast<int>(begin * W / n);
    const int lastColumn =
        static_cast<int>(std::min<int64_t>(W, (end * W + n - 1) / n));
    const std::pair<int, int> span{firstColumn, lastColumn};
    inColumn.clear();
    for (int c = span.first; c < span.second; ++c) {
      inColumn.push_back(static_cast<uint32_t>(std::min(end * W, (c + 1) * n) -
                                               std::max(begin * W, c * n)));
      const int64_t shown = columns.firstImage(c);
      if (shown >= begin && shown < end) {
        map.sceneOfColumn[static_cast<size_t>(c)] = run.scene;
      }
    }
    for (const FoldUse& use : splitRun.uses) {
      if (use.train == 0 && use.test == 0) continue;
      for (int c = span.first; c < span.second; ++c) {
        const size_t at = map.cell(use.fold, c);
        const uint32_t units = inColumn[static_cast<size_t>(c - span.first)];
        if (use.train > 0 && use.test > 0) {
          map.leaked[at] = 1;
        } else if (use.test > 0) {
          map.test[at] += units;
        } else {
          map.training[at] += units;
        }
      }
    }
  });
  return map;
}

// The rows follow the running totals: each column takes the rows that bring
// the fold's drawn total nearest to its ideal total so far, within what the
// column allows (a row for each class present).  Rounding column by column
// alone would tilt every band whose columns share one proportion (20% of 14
// rows is 2.8, drawn as 3: 21%), and weighing every column alike would tilt
// a band whose test images fall in the columns that show one image more
// (4 and 5 images a column alternate at 5000 images over 1200 columns).
ColumnRows columnRows(uint32_t test, uint32_t training, uint32_t images,
                      double rowsPerImage, double carry[2]) {
  constexpr int H = SplitMapLayout::kBandHeight;
  ColumnRows rows{0, 0, 0};
  if (images == 0) {
    rows.none = H;
    return rows;
  }
  const bool hasNone = test + training < images;
  carry[0] += rowsPerImage * test;
  carry[1] += rowsPerImage * training;
  const int wantTest = static_cast<int>(std::lround(carry[0]));
  const int wantTraining = static_cast<int>(std::lround(carry[1]));
  if (test > 0) {
    const int most = H - (training > 0) - hasNone;
    rows.test = std::clamp(wantTest, 1, most);
  }
  if (training > 0) {
    rows.training = !hasNone ? H - rows.test
                             : std::clamp(wantTraining, 1, H - rows.test - 1);
  }
  if (!hasNone && training == 0) rows.test = H;
  rows.none = H - rows.test - rows.training;
  carry[0] -= rows.test;
  carry[1] -= rows.training;
  return rows;
}

namespace {

// Fills `w` columns from plot column `x`, rows [top, top + h), in `colour`.
void fillPlot(cv::Mat& image, int x, int top, int w, int h,
              const cv::Scalar& colour) {
  if (w <= 0 || h <= 0) return;
  cv::rectangle(image, cv::Rect(SplitMapLayout::kPlotLeft + x, top, w, h),
                colour, cv::FILLED, cv::LINE_8);
}

// Draws the band of fold `f` from row `top`: per column its test, training
// and unused rows, or the whole column where test and training images
// meet; above it a mark at each column `marked` holds, when given.
void drawFoldBand(cv::Mat& image, const MapShares& shares, int f, int top,
                  const std::vector<bool>* marked) {
  const int columns = shares.columns.count();
  double carry[2] = {0, 0};
  const double rowsPerImage =
      shares.images == 0 ? 0
                         : static_cast<double>(SplitMapLayout::kBandHeight) /
                               static_cast<double>(shares.images);
  for (int c = 0; c < columns; ++c) {
    const size_t at = shares.cell(f, c);
    if (shares.leaked[at] != 0) {
      fillPlot(image, c, top, 1, SplitMapLayout::kBandHeight, bgr(kLeakColour));
      continue;
    }
    const ColumnRows rows = columnRows(
        shares.test[at], shares.training[at],
        shares.columnImages[static_cast<size_t>(c)], rowsPerImage, carry);
    fillPlot(image, c, top, 1, rows.test, bgr(kTestColour));
    fillPlot(image, c, top + rows.test, 1, rows.training, bgr(kTrainingColour));
    fillPlot(image, c, top + rows.test + rows.training, 1, rows.none,
             bgr(kNoneColour));
  }
  if (marked == nullptr) return;
  for (int c = 0; c < columns; ++c) {
    if ((*marked)[static_cast<size_t>(c)]) {
      fillPlot(image, c, top - kMarkHeight, 1, kMarkHeight,
               bgr(kDuplicateMarkColour));
    }
  }
}

}  // namespace

cv::Mat drawSplitMap(const MapShares& shares, int foldCount,
                     const std::string& title,
                     const std::vector<std::vector<bool>>* duplicates) {
  const int columns = shares.columns.count();
  const SplitMapLayout layout(foldCount, columns, duplicates != nullptr);
  cv::Mat image(layout.height, layout.width, CV_8UC3, kPaper);
  const int room = textRoom(layout.width);
  int baseline = 20;
  for (const std::string& line : wrap(title, room)) {
    // A word that no line can hold is drawn smaller, never cut.
    const int wide = textWidth(line);
    text(image, line, kTextLeft, baseline,
         wide <= room ? kFontScale : kFontScale * room / wide);
    baseline += SplitMapLayout::kTitleRow;
  }
  const int numberRight = SplitMapLayout::kPlotLeft - 8;
  const int baselineInBand = SplitMapLayout::kBandHeight - 3;
  auto fill = [&](int x, int top, int w, int h, const cv::Scalar& colour) {
    fillPlot(image, x, top, w, h, colour);
  };

  for (int f = 0; f < foldCount; ++f) {
    const int top = layout.bandTop(f);
    textEndingAt(image, std::to_string(f + 1), numberRight,
                 top + baselineInBand);
    drawFoldBand(image, shares, f, top,
                 duplicates == nullptr
                     ? nullptr
                     : &(*duplicates)[static_cast<size_t>(f)]);
  }

  // The scene band changes grey wherever the scene changes, so that two
  // neighbouring scenes never look like one.
  textEndingAt(image, "scenes", numberRight, layout.sceneTop + baselineInBand);
  bool odd = false;
  for (int c = 0; c < columns; ++c) {
    const int64_t scene = shares.sceneOfColumn[static_cast<size_t>(c)];
    if (c > 0 && scene != shares.sceneOfColumn[static_cast<size_t>(c - 1)]) {
      odd = !odd;
    }
    fill(c, layout.sceneTop, 1, SplitMapLayout::kBandHeight,
         scene < 0 ? kNoScene
         : odd     ? kSceneOdd
                   : kSceneEven);
  }

  // The axis: ticks at round positions, numbered where the numbers do not
  // run into each other, and a caption saying what the positions are.
  const int tickTop = layout.axisTop + 1;
  const int numberBaseline = tickTop + kTickHeight + 11;
  cv::line(image, cv::Point(SplitMapLayout::kPlotLeft, layout.axisTop),
           cv::Point(SplitMapLayout::kPlotLeft + columns - 1, layout.axisTop),
           kInk, 1, cv::LINE_8);
  if (shares.images > 0) {
    const double perImage =
        static_cast<double>(columns) / static_cast<double>(shares.images);
    const int widest = textWidth(std::to_string(shares.images - 1));
    const int64_t step = roundStep((widest + 12) / perImage);
    for (int64_t p = 0; p < shares.images; p += step) {
      const int x = shares.columns.columnsOf(p, p + 1).first;
      cv::line(
          image, cv::Point(SplitMapLayout::kPlotLeft + x, tickTop),
          cv::Point(SplitMapLayout::kPlotLeft + x, tickTop + kTickHeight - 1),
          kInk, 1, cv::LINE_8);
      const std::string number = std::to_string(p);
      const int w = textWidth(number);
      const int left = std::clamp(SplitMapLayout::kPlotLeft + x - w / 2, 2,
                                  layout.width - 2 - w);
      text(image, number, left, numberBaseline);
    }
  }
  const std::vector<std::string> captions = axisCaptions(shares.order);
  std::string caption = captions.back();
  for (const std::string& candidate : captions) {
    if (textWidth(candidate) <= room) {
      caption = candidate;
      break;
    }
  }
  text(image, caption, kTextLeft, numberBaseline + kAxisRow);

  // The legend: a swatch and its words for each class, then the scenes.
  placeLegend(
      layout.width, duplicates != nullptr,
      [&](const LegendEntry& entry, const std::vector<std::string>& lines,
          int x, int row, bool hanging) {
        const int top = layout.legendTop + 4 + row * kLegendRow;
        cv::rectangle(image, cv::Rect(x, top, kSwatch, kSwatch), entry.colour,
                      cv::FILLED, cv::LINE_8);
        for (size_t i = 0; i < lines.size(); ++i) {
          const int indent = i > 0 && hanging ? 0 : kSwatch + 6;
          text(image, lines[i], x + indent,
               top + 11 + static_cast<int>(i) * kLegendRow);
        }
      });
  return image;
}

}  // namespace tobrik
