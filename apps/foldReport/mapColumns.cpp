#include "foldReport/mapColumns.h"

#include <algorithm>

namespace tobrik {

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

}  // namespace tobrik
