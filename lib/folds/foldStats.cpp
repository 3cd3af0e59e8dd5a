#include "foldStats.h"

#include <algorithm>

#include "foldRuns.h"

SplitStatistics splitStatistics(const Split& split, int64_t imageCount) {
  SplitStatistics stats;
  stats.images = static_cast<size_t>(std::max<int64_t>(imageCount, 0));
  stats.scenes = split.scenes.size();
  const int folds = std::max(split.folds, 0);
  stats.perFold.resize(static_cast<size_t>(folds));
  forEachSplitRun(split, imageCount, [&](const SplitRun& run) {
    const size_t length = static_cast<size_t>(run.last - run.first);
    if (run.scenes.empty()) stats.uncoveredImages += length;
    for (const FoldUse& use : run.uses) {
      FoldStatistics& fold = stats.perFold[static_cast<size_t>(use.fold)];
      fold.trainImages += length * use.train;
      fold.testImages += length * use.test;
      if (use.train > 0 && use.test > 0) fold.leakedImages += length;
    }
  });
  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const auto [first, last] = split.imagesOf(s, imageCount);
    if (first >= last) continue;
    for (int f : split.scenes[s].testFolds) {
      if (f < folds) ++stats.perFold[static_cast<size_t>(f)].testScenes;
    }
  }
  return stats;
}

MapColumns::MapColumns(int64_t images, int width)
    : images_(std::max<int64_t>(images, 0)),
      width_(std::max(width, 1)),
      columns_(width_),
      perImage_(0) {
  if (images_ > 0 && images_ < width_) {
    perImage_ = static_cast<int>(width_ / images_);
    columns_ = perImage_ * static_cast<int>(images_);
  }
}

std::pair<int, int> MapColumns::columnsOf(int64_t begin, int64_t end) const {
  if (images_ == 0 || begin >= end) return {0, 0};
  if (perImage_ > 0) {
    return {static_cast<int>(begin) * perImage_,
            static_cast<int>(end) * perImage_};
  }
  // Column c starts at floor(c*n/w), so image i lies in the last column
  // whose start is at most i: floor(((i+1)*w - 1) / n).
  auto columnOf = [&](int64_t i) {
    return static_cast<int>(((i + 1) * width_ - 1) / images_);
  };
  return {columnOf(begin), columnOf(end - 1) + 1};
}

int64_t MapColumns::firstImage(int c) const {
  if (images_ == 0) return 0;
  if (perImage_ > 0) return c / perImage_;
  return static_cast<int64_t>(c) * images_ / width_;
}

FoldMapCells foldMapCells(const Split& split, int64_t imageCount,
                          const MapColumns& columns) {
  FoldMapCells map;
  const int folds = std::max(split.folds, 0);
  map.columns = columns.count();
  map.cells.assign(
      static_cast<size_t>(folds) * static_cast<size_t>(map.columns),
      MapCell::kNone);
  map.sceneOfColumn.assign(static_cast<size_t>(map.columns), -1);
  if (imageCount <= 0) return map;

  int nextColumn = 0;  // the next column whose first image is still ahead
  forEachSplitRun(split, imageCount, [&](const SplitRun& run) {
    while (nextColumn < map.columns &&
           columns.firstImage(nextColumn) < run.last) {
      map.sceneOfColumn[static_cast<size_t>(nextColumn++)] =
          run.scenes.empty() ? -1 : *run.scenes.begin();
    }
    const std::pair<int, int> span = columns.columnsOf(run.first, run.last);
    const int begin = span.first, end = span.second;
    for (const FoldUse& use : run.uses) {
      const MapCell cell = use.train > 0 && use.test > 0 ? MapCell::kLeak
                           : use.test > 0                ? MapCell::kTest
                                                         : MapCell::kTraining;
      MapCell* row = map.cells.data() + static_cast<size_t>(use.fold) *
                                            static_cast<size_t>(map.columns);
      for (int c = begin; c < end; ++c) row[c] = std::max(row[c], cell);
    }
  });
  return map;
}
