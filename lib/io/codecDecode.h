// PNG and JPEG decoding straight through libpng and libjpeg, giving the
// pixels that OpenCV's cv::imdecode gives for the same bytes (IMREAD_COLOR,
// and IMREAD_REDUCED_GRAYSCALE_2/4/8 for JPEG), with what the codecs say
// about the image collected for the caller instead of printed on standard
// error.  Internal to the library's image access (tbkImageSequenceFetch.cpp).
//
// Thread safety: keeps no state between calls; any number of threads may
// decode at once, each call with its own collector.
#ifndef TOBRIK_IO_CODECDECODE_H_
#define TOBRIK_IO_CODECDECODE_H_

#include <cstddef>
#include <opencv2/core/mat.hpp>
#include <string>

namespace tobrik {

// What decodeWithCodec() did with the bytes.
enum class CodecDecode {
  kNotHandled,  // not PNG or JPEG, or a case left to cv::imdecode
  kDecoded,     // `image` holds the pixels
  kFailed,      // the codec gave no image (cv::imdecode gives none either)
};

// Decodes the PNG or JPEG in `bytes` as cv::imdecode does with IMREAD_COLOR
// (`scale` 1) or, for a JPEG only, IMREAD_REDUCED_GRAYSCALE_<scale> (`scale`
// 2, 4 or 8), the EXIF orientation applied as OpenCV applies it.  Returns
// the outcome; `messages` gets the codecs' warnings and errors about these
// bytes ("libpng warning: ...", "libjpeg error: ...", "; " between them),
// empty when they said nothing.  Throws std::bad_alloc or cv::Exception when
// the image's memory, or the codec's own, cannot be had; never from within
// a codec call.  With `withAlpha`, a PNG that carries transparency (an alpha
// channel or a tRNS chunk) comes as four channels, BGRA, its colour channels
// those of the three-channel decode.
CodecDecode decodeWithCodec(const unsigned char* bytes, size_t size, int scale,
                            cv::Mat& image, std::string& messages,
                            bool withAlpha = false);

// Takes the bytes that decide a JPEG's pixels, in order (see
// readJpegBlocks()); `state` is the caller's.  Must not throw.
using CoefficientFeed = void (*)(void* state, const void* data, size_t size);

// Reads the JPEG in `bytes` through its entropy-decoded coefficients only,
// without the inverse DCT: `feed` is given everything that decides the
// pixels of a whole decode (size, colour space, sampling, quantisation
// tables, EXIF orientation, every coefficient), and `means` (CV_32FC1, one
// value per 8x8 block of the luminance, rows top first, the EXIF
// orientation applied) the mean of each block on the 0-255 scale, rounded
// to whole levels as libjpeg's 1/8 DCT-scaled decode rounds it (the pixels
// of IMREAD_REDUCED_GRAYSCALE_8); `pixels` the size of the whole decode
// (turned as the orientation turns it).  Returns
// kDecoded, or kNotHandled for whatever is left to decodeWithCodec(): no
// JPEG, colour that is not YCbCr or grey, a luminance sampled below full
// size, data that ends before the image does, any error (the whole decode
// then says what); `feed` may have been called before kNotHandled, and
// `messages` are then empty.  Throws as decodeWithCodec().
CodecDecode readJpegBlocks(const unsigned char* bytes, size_t size,
                           CoefficientFeed feed, void* state, cv::Mat& means,
                           cv::Size& pixels, std::string& messages);

}  // namespace tobrik

#endif  // TOBRIK_IO_CODECDECODE_H_
