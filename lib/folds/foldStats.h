// Split statistics and the split map: what a split does to each fold,
// counted and drawn column by column, without building the fold sequences.
//
// splitStatistics() gives the per-fold counts of a split; foldMapCells()
// gives, for a map `width` columns wide over the images, the class of each
// fold's column (by priority: leakage, test, training, none) and the scene
// shown under each column.  Both take the split crossSplit takes, sum the
// uses of the run sweep (foldRuns.h), and cost images + scenes x log scenes
// + one step per fold of each run.
//
// Thread safety: plain functions of const arguments and value types; threads
// may call them at once.
#ifndef TOBRIK_FOLDS_FOLDSTATS_H_
#define TOBRIK_FOLDS_FOLDSTATS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foldLabels.h"

struct FoldStatistics {
  size_t trainImages = 0;   // names in the fold's training file
  size_t testImages = 0;    // names in its test file
  size_t testScenes = 0;    // test scenes covering at least one image
  size_t leakedImages = 0;  // distinct images that are both
};

struct SplitStatistics {
  size_t images = 0;                    // in the sequence
  size_t scenes = 0;                    // records of the label file
  size_t uncoveredImages = 0;           // in no scene, so in no fold
  std::vector<FoldStatistics> perFold;  // by fold index
};

// Returns the counts for `split` of `imageCount` images.
// An image covered by two scenes counts twice in trainImages and testImages
// (crossSplit writes it twice) and once in leakedImages.
SplitStatistics splitStatistics(const Split& split, int64_t imageCount);

// The columns of the map: with at least as many images as `width`, `width`
// columns, column c showing the images floor(c*n/width) up to
// floor((c+1)*n/width); with fewer, the same whole number of columns per
// image.  No images: `width` empty columns.
class MapColumns {
 public:
  MapColumns(int64_t images, int width);
  int count() const { return columns_; }
  // Returns the columns [first, last) that show the images [begin, end).
  std::pair<int, int> columnsOf(int64_t begin, int64_t end) const;
  // Returns the first image column `c` shows (0 without images).
  int64_t firstImage(int c) const;

 private:
  int64_t images_;
  int width_;
  int columns_;
  int perImage_;  // columns per image when there are fewer images than width
};

enum class MapCell : uint8_t { kNone = 0, kTraining = 1, kTest = 2, kLeak = 3 };

struct FoldMapCells {
  int columns = 0;
  std::vector<MapCell> cells;  // fold-major: cells[fold * columns + c]
  // The scene (0-based file position) shown under column c: the first in
  // the file of those covering the column's first image; -1 for none.
  std::vector<int> sceneOfColumn;
  MapCell at(int fold, int column) const {
    return cells[static_cast<size_t>(fold) * static_cast<size_t>(columns) +
                 static_cast<size_t>(column)];
  }
};

// Returns the map's cells: each column of a fold in the highest class that
// any of its images takes in that fold.
FoldMapCells foldMapCells(const Split& split, int64_t imageCount,
                          const MapColumns& columns);

#endif  // TOBRIK_FOLDS_FOLDSTATS_H_
