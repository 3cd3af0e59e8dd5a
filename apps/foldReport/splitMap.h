// The split map: one band per fold, image index along x, each column of a
// band in one of four colours (leakage, test, training, none), a band of
// alternating greys for the scenes under the folds, a title and a legend.
//
// Bands are filled rectangles without blending or antialiasing, and the text
// is drawn without antialiasing, so the four colours appear in the bands and
// the legend swatches only: a reader of the PNG can tell every column's
// class from one pixel.  Duplicate leaks are marked in the gap above a band.
#ifndef TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_
#define TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>

#include "duplicateLeaks.h"
#include "foldStats.h"

// RGB colours of the map.
constexpr uint32_t kLeakColour = 0xD62728;
constexpr uint32_t kTestColour = 0xFF7F0E;
constexpr uint32_t kTrainingColour = 0x1F77B4;
constexpr uint32_t kNoneColour = 0xDDDDDD;

// Where the parts of a map of `folds` bands and `columns` columns lie.
struct SplitMapLayout {
  static constexpr int kBandHeight = 14;
  static constexpr int kBandGap = 4;
  static constexpr int kPlotLeft = 64;  // room for the fold numbers
  static constexpr int kTitleHeight = 32;

  // With `duplicates`, the legend has the marks' entry too.
  SplitMapLayout(int folds, int columns, bool duplicates = false);
  int width, height;
  int bandTop(int fold) const {  // 0-based fold
    return kTitleHeight + fold * (kBandHeight + kBandGap);
  }
  int sceneTop;   // the scene band, as high as a fold band
  int legendTop;  // the legend line
};

// Returns the number of pixels the map of `folds` bands and `columns`
// columns has, so that a caller can refuse one too large to draw.
int64_t splitMapPixels(int folds, int columns);

// Most rows the PNG encoder takes (libpng's limit on the height it writes);
// the map's height grows with the folds only, whatever its width.
constexpr int kMaxMapHeight = 1000000;

// Returns the height in pixels of the map of `folds` bands and `columns`
// columns (with `duplicates`, the legend has the marks' entry too).
int64_t splitMapHeight(int folds, int columns, bool duplicates);

// Returns the most folds whose map at `columns` columns is at most
// kMaxMapHeight high and has at most `maxPixels` pixels (as splitMapPixels()
// counts them); 0 when none.
int mostFoldsForMap(int columns, bool duplicates, int64_t maxPixels);

// The colour of the marks above a band at the columns of test images that
// have a duplicate among the fold's training images.
constexpr uint32_t kDuplicateMarkColour = 0x6A1B9A;
constexpr int kMarkHeight = 3;  // within the gap above the band

// Draws the map of `cells` (foldCount bands) with `title` above it, as a
// 3-channel BGR image; with `duplicates`, a mark above each band at the
// columns it marks, and a legend entry for them.
cv::Mat drawSplitMap(const FoldMapCells& cells, int foldCount,
                     const std::string& title,
                     const DuplicateReport* duplicates = nullptr);

#endif  // TOBRIK_APPS_FOLDREPORT_SPLITMAP_H_
