#include "crossSplit/imageLines.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace tobrik {

namespace {

// A run's fold list is put together once and put for each of its images
// while it lists at most this many folds; longer lists are put slice by
// slice for each image, never held whole (a few thousand scenes over 100,000
// folds make lines of gigabytes).
constexpr size_t kCachedFolds = size_t{1} << 16;

}  // namespace

ImageLineWriter::ImageLineWriter(const Split& split, ConsoleOut& out)
    : split_(split), out_(out), folds_(std::max(split.folds, 0)) {
  char digits[16];
  at_.reserve(static_cast<size_t>(folds_) + 1);
  for (int fold = 0; fold < folds_; ++fold) {
    at_.push_back(allFolds_.size());
    allFolds_.push_back(' ');
    auto result = std::to_chars(digits, digits + sizeof digits, fold);
    allFolds_.append(digits, result.ptr);
  }
  at_.push_back(allFolds_.size());
}

// Calls `put` with the pieces of a run's fold list: each covering scene's
// training folds (all folds but its test folds, so the slices between them),
// " * ", each covering scene's test folds.
template <typename Put>
void ImageLineWriter::forEachPiece(const SplitRun& run, Put&& put) {
  const std::string_view all(allFolds_);
  auto slice = [&](size_t from, size_t to) {
    if (to > from) put(all.substr(at_[from], at_[to] - at_[from]));
  };
  const size_t folds = static_cast<size_t>(folds_);
  for (int s : run.scenes) {
    size_t next = 0;  // the first fold not yet listed or skipped
    for (int fold : split_.scenes[static_cast<size_t>(s)].testFolds) {
      if (fold < 0 || static_cast<size_t>(fold) >= folds) continue;
      slice(next, static_cast<size_t>(fold));
      next = static_cast<size_t>(fold) + 1;
    }
    slice(next, folds);
  }
  put(std::string_view(" * "));
  for (int s : run.scenes) {
    for (int fold : split_.scenes[static_cast<size_t>(s)].testFolds) {
      if (fold < 0 || static_cast<size_t>(fold) >= folds) continue;
      slice(static_cast<size_t>(fold), static_cast<size_t>(fold) + 1);
    }
  }
}

void ImageLineWriter::put(const SplitRun& run) {
  const size_t listed = run.scenes.size() * static_cast<size_t>(folds_);
  if (listed <= kCachedFolds) {
    list_.clear();
    forEachPiece(run, [&](std::string_view piece) { list_.append(piece); });
    for (int64_t i = run.first; i < run.last; ++i) {
      out_.put("\n Processing targets for image ");
      out_.putInt(i);
      out_.put(list_);
    }
    return;
  }
  for (int64_t i = run.first; i < run.last; ++i) {
    out_.put("\n Processing targets for image ");
    out_.putInt(i);
    forEachPiece(run, [&](std::string_view piece) { out_.put(piece); });
  }
}

}  // namespace tobrik
