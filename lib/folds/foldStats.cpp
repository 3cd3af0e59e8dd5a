#include "foldStats.h"

#include <algorithm>

#include "foldRuns.h"

namespace {

// Marks which folds the current run is training (1) and test (2) data in,
// and lists the folds marked, so that clearing costs the run's folds only.
class RunFolds {
 public:
  explicit RunFolds(int foldCount) : marks_(static_cast<size_t>(foldCount)) {}
  void mark(const std::vector<int>& folds, uint8_t bit) {
    for (int f : folds) {
      uint8_t& m = marks_[static_cast<size_t>(f)];
      if (m == 0) touched_.push_back(f);
      m |= bit;
    }
  }
  template <typename Visit>
  void forEachAndClear(Visit&& visit) {
    for (int f : touched_) {
      visit(f, marks_[static_cast<size_t>(f)]);
      marks_[static_cast<size_t>(f)] = 0;
    }
    touched_.clear();
  }

 private:
  std::vector<uint8_t> marks_;
  std::vector<int> touched_;
};

}  // namespace

SplitStatistics splitStatistics(const Split& split, int64_t imageCount) {
  SplitStatistics stats;
  stats.images = static_cast<size_t>(std::max<int64_t>(imageCount, 0));
  stats.scenes = split.scenes.size();
  const int folds = std::max(split.folds, 0);
  stats.perFold.resize(static_cast<size_t>(folds));
  RunFolds marks(folds);
  forEachFoldRun(
      split, imageCount,
      [&](int64_t first, int64_t last, size_t scenes,
          const std::vector<int>& train, const std::vector<int>& test) {
        const size_t length = static_cast<size_t>(last - first);
        if (scenes == 0) stats.uncoveredImages += length;
        for (int f : train) {
          stats.perFold[static_cast<size_t>(f)].trainImages += length;
        }
        for (int f : test) {
          stats.perFold[static_cast<size_t>(f)].testImages += length;
        }
        marks.mark(train, 1);
        marks.mark(test, 2);
        marks.forEachAndClear([&](int f, uint8_t m) {
          if (m == 3) {
            stats.perFold[static_cast<size_t>(f)].leakedImages += length;
          }
        });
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

  RunFolds marks(folds);
  int nextColumn = 0;  // the next column whose first image is still ahead
  std::vector<int> train, test;
  forEachCoveringRun(
      split, imageCount,
      [&](int64_t first, int64_t last, const std::set<int>& covering) {
        while (nextColumn < map.columns &&
               columns.firstImage(nextColumn) < last) {
          map.sceneOfColumn[static_cast<size_t>(nextColumn++)] =
              covering.empty() ? -1 : *covering.begin();
        }
        if (covering.empty()) return;
        train.clear();
        test.clear();
        for (int scene : covering) {
          appendSceneFolds(split.scenes[static_cast<size_t>(scene)].testFolds,
                           folds, train, test);
        }
        marks.mark(train, 1);
        marks.mark(test, 2);
        const std::pair<int, int> span = columns.columnsOf(first, last);
        const int begin = span.first, end = span.second;
        marks.forEachAndClear([&](int f, uint8_t m) {
          const MapCell cell = m == 3   ? MapCell::kLeak
                               : m == 2 ? MapCell::kTest
                                        : MapCell::kTraining;
          MapCell* row =
              map.cells.data() +
              static_cast<size_t>(f) * static_cast<size_t>(map.columns);
          for (int c = begin; c < end; ++c) row[c] = std::max(row[c], cell);
        });
      });
  return map;
}
