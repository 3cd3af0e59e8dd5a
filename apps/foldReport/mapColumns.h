// The columns of the split map: which images each column of the plot area
// shows, for the map, its duplicate marks and the per-column shares.  A
// plain value; threads may share a const one.
#ifndef TOBRIK_APPS_FOLDREPORT_MAPCOLUMNS_H_
#define TOBRIK_APPS_FOLDREPORT_MAPCOLUMNS_H_

#include <cstdint>
#include <utility>

namespace tobrik {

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

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_MAPCOLUMNS_H_
