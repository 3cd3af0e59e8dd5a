// The split map: one band per fold, the images along x, each column of a band
// split in height among the classes of its images (leakage, test, training,
// none), a band of alternating greys for the scenes under the folds, an
// index axis, a title and a legend.
//
// Bands are filled rectangles without blending or antialiasing, and the text
// is drawn without antialiasing, so the four colours appear in the bands and
// the legend swatches only: a reader of the PNG can count every column's
// classes in pixels.  Duplicate leaks are marked in the gap above a band.
// Plain values and functions; a map may be drawn on any thread.
#ifndef TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_
#define TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "foldReport/mapColumns.h"
#include "foldReport/sceneNumbers.h"
#include "folds/foldStats.h"

namespace tobrik {

// RGB colours of the map.
constexpr uint32_t kLeakColour = 0xD62728;
constexpr uint32_t kTestColour = 0xFF7F0E;
constexpr uint32_t kTrainingColour = 0x1F77B4;
constexpr uint32_t kNoneColour = 0xDDDDDD;

// The colour of the marks above a band at the columns of test images that
// have a duplicate among the fold's training images.
constexpr uint32_t kDuplicateMarkColour = 0x6A1B9A;
constexpr int kMarkHeight = 8;  // within the gap above the band

// Where the parts of a map of `folds` bands and `columns` columns lie.
struct SplitMapLayout {
  static constexpr int kBandHeight = 14;
  static constexpr int kBandGap = 4;    // without duplicate marks
  static constexpr int kPlotLeft = 64;  // room for the fold numbers
  static constexpr int kTitleRow = 16;  // one line of the title

  // With `duplicates`, the gaps hold the marks and the legend their entry.
  SplitMapLayout(int folds, int columns, bool duplicates = false);
  int width, height;
  int titleHeight;  // as many rows as the longest title takes at this width
  int bandGap;      // above every band
  int bandTop(int fold) const {  // 0-based fold
    return titleHeight + fold * (kBandHeight + bandGap) + bandGap;
  }
  int sceneTop;   // the scene band, as high as a fold band
  int axisTop;    // the index axis: ticks, their numbers and a caption
  int legendTop;  // the legend line
};

// Returns the number of pixels the map of `folds` bands and `columns`
// columns has, so that a caller can refuse one too large to draw.
int64_t splitMapPixels(int folds, int columns, bool duplicates);

// Most rows the PNG encoder takes (libpng's limit on the height it writes);
// the map's height grows with the folds only, whatever its width.
constexpr int kMaxMapHeight = 1000000;

// Returns the height in pixels of the map of `folds` bands and `columns`
// columns (with `duplicates`, the gaps hold the marks).
int64_t splitMapHeight(int folds, int columns, bool duplicates);

// Returns the most folds whose map at `columns` columns is at most
// kMaxMapHeight high and has at most `maxPixels` pixels; 0 when none.
int mostFoldsForMap(int columns, bool duplicates, int64_t maxPixels);

// What each column of each band shows: how much of the column is test and
// training data in the fold (the rest is in no file of it), and whether one
// of its images is both.  Amounts are in units of 1/W of an image (W
// columns), so every column holds `images` units: an image that straddles
// two columns counts in each by its part.
struct MapShares {
  explicit MapShares(const MapColumns& map) : columns(map) {}
  MapColumns columns;
  int64_t images = 0;
  ImageOrder order = ImageOrder::kSequence;
  std::vector<uint32_t> columnImages;    // units, by column
  std::vector<uint32_t> test, training;  // units, fold-major
  std::vector<uint8_t> leaked;           // fold-major: 1 when one is both
  // The scene of the column's first image (as placeRuns() numbers them), -1
  // when it lies in no scene.
  std::vector<int64_t> sceneOfColumn;
  size_t cell(int fold, int column) const {
    return static_cast<size_t>(fold) * static_cast<size_t>(columns.count()) +
           static_cast<size_t>(column);
  }
};

// Returns the shares of the split that the tables make of the images that
// `runs` place (placeRuns() over the same ranges), in the map `columns`.
// Costs the runs' fold lists plus, per fold listed, the columns of the run.
MapShares mapShares(const Split& split, const std::vector<PlacedRun>& runs,
                    ImageOrder order, const MapColumns& columns);

// Returns the rows of the band that the classes of a column of `images`
// images take, top to bottom: test, training, none, summing to kBandHeight,
// each class present at least one row.  An image is worth `rowsPerImage`
// rows (the band's rows over the images it shows), so that a column of five
// images weighs more than one of four; `carry` holds a fold's rows owed so
// far (test, then training), so that a band's rows follow its images'
// shares however the columns round.
struct ColumnRows {
  int test, training, none;
};
ColumnRows columnRows(uint32_t test, uint32_t training, uint32_t images,
                      double rowsPerImage, double carry[2]);

// Draws the map of `shares` (foldCount bands) with `title` above it, as a
// 3-channel BGR image; with `duplicates` (per fold, whether each column
// shows a leaking test image: LeakColumns::marked()), a mark above each band
// at the columns marked, and a legend entry for them.
cv::Mat drawSplitMap(
    const MapShares& shares, int foldCount, const std::string& title,
    const std::vector<std::vector<bool>>* duplicates = nullptr);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_
