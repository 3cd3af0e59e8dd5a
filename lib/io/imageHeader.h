// Image sizes read from a file's first bytes, before anything is decoded, so
// that a small file declaring an enormous image is refused without the
// memory and time its decoding would take.  Knows PNG, JPEG, BMP, WebP and
// the PNM family; other formats are left to the decoder's own checks.
//
// Pure functions of their arguments: safe on any number of threads.
#ifndef TOBRIK_IO_IMAGEHEADER_H_
#define TOBRIK_IO_IMAGEHEADER_H_

#include <cstddef>
#include <cstdint>

namespace tobrik {

struct ImageHeaderSize {
  bool known = false;  // false: the format is not one of those read here,
                       // or the header ends before the size
  int64_t width = 0;
  int64_t height = 0;
};

// Returns the width and height that the header in `bytes` declares; never
// fails, an unknown or short header gives known == false.
ImageHeaderSize readImageHeaderSize(const unsigned char* bytes, size_t size);

}  // namespace tobrik

#endif  // TOBRIK_IO_IMAGEHEADER_H_
