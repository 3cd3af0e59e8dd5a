// The image fetch for fingerprints: a JPEG read through its entropy-decoded
// coefficients (the means of its 8x8 blocks and what decides its pixels, in
// one pass, with no inverse DCT), every other image decoded whole with its
// transparency, as tbkImageSequence::readPreview() decodes it with
// `withAlpha` and `minSide` 0.  Internal to the project (not installed).
//
// Thread safety: as readImage(): any number of threads may read from one
// sequence at once, each with its own feed state.
#ifndef TOBRIK_IO_IMAGEBLOCKS_H_
#define TOBRIK_IO_IMAGEBLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>

#include "io/codecDecode.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// What readImageBlocks() delivers: `means` for a JPEG read through its
// coefficients, else the whole `image`.
struct ImageBlocks {
  // readPreview()'s whole image with transparency (BGRA where the image
  // carries any); empty when `means` is not.
  cv::Mat image;
  // CV_32FC1: the mean grey of each 8x8 block of the image as a whole
  // decode shows it, in readImage()'s orientation (rows bottom-up); blocks
  // are counted from the image's top-left corner as stored, so that the
  // last row and column of blocks may be partial (see blockMeans()).
  cv::Mat means;
  int64_t width = 0;  // the image's size, as readImage() would give it
  int64_t height = 0;
};

// Reads image `index` of `input` as readImage() does (the same `maxPixels`,
// `problem` and `warnings`), a JPEG whose coefficients decide its pixels
// through readJpegBlocks() (`feed` and `state` as there; `feed` may also be
// called for an image that ends up decoded whole, so the caller starts its
// state afresh when `image` is delivered) when its block means are at least
// `minColumns` x `minRows` as readImage() would turn it.  Returns what was
// read; both empty, with `problem` set, when nothing was.
ImageBlocks readImageBlocks(const tbkImageSequence& input, size_t index,
                            int64_t maxPixels, int minColumns, int minRows,
                            CoefficientFeed feed, void* state,
                            std::string& problem, std::string& warnings);

}  // namespace tobrik

#endif  // TOBRIK_IO_IMAGEBLOCKS_H_
