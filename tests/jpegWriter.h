// JPEG files made through libjpeg for the decoder tests: the few settings a
// test varies, libjpeg's defaults for the rest.  Plain functions; any thread
// may call them.
#ifndef TOBRIK_TESTS_JPEGWRITER_H_
#define TOBRIK_TESTS_JPEGWRITER_H_

#include <cstddef>
#include <cstdio>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace tobrik {

struct JpegSettings {
  // The pixels' layout: JCS_GRAYSCALE, JCS_RGB, JCS_EXT_BGR or JCS_CMYK.
  J_COLOR_SPACE input = JCS_EXT_BGR;
  // The colour space in the file; none: libjpeg's choice for `input`.
  std::optional<J_COLOR_SPACE> stored;
  int quality = 75;  // libjpeg's default
  bool progressive = false;
  bool fullChroma = false;  // 4:4:4 instead of 4:2:0
  bool arithmetic = false;  // arithmetic coding instead of Huffman's
  int restartRows = 0;
  // The bodies of APP1 segments (EXIF, XMP) written after the header, in
  // this order.
  std::vector<std::string> app1;
};

// Returns the JPEG file of the `width` x `height` pixels at `pixels`, laid
// out as `settings.input` says, rows `stride` bytes apart.
std::string writeJpeg(const unsigned char* pixels, int width, int height,
                      size_t stride, const JpegSettings& settings);

// Returns the JPEG file of `image`, 8-bit BGR.
std::string writeJpeg(const cv::Mat& image, const JpegSettings& settings = {});

}  // namespace tobrik

#endif  // TOBRIK_TESTS_JPEGWRITER_H_
