// OpenCV's image codecs, for the formats other than PNG and JPEG (which
// codecDecode.cpp decodes through libpng and libjpeg) and for the few
// encodings the tools make with OpenCV.  They are loaded from a small plugin
// library (libtobrik_opencv_codecs.so, which links opencv_imgcodecs) at the
// first call that needs them: Debian's imgcodecs pulls in GDAL and more than
// a hundred libraries, whose loading would otherwise be paid at the start of
// every run, also of one that never meets such an image.
//
// The plugin is looked for beside the program or library that holds this
// code (as installed: <prefix>/lib/tobrik/), then where it was installed to
// and where it was built.
//
// Thread safety: any number of threads may call these at once; the plugin is
// loaded once.
#ifndef TOBRIK_IO_OPENCVCODECS_H_
#define TOBRIK_IO_OPENCVCODECS_H_

#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "base/status.h"

namespace tobrik {

// Decodes `size` bytes as cv::imdecode(bytes, flags) does into `image`
// (empty when OpenCV decodes nothing).  Returns success; fails only when
// the codecs cannot be loaded.  Throws what cv::imdecode throws
// (cv::Exception, std::bad_alloc).
Status openCvDecode(const unsigned char* bytes, size_t size, int flags,
                    cv::Mat& image);

// Encodes `image` as cv::imencode(extension, image, out, params) does.
// Returns success; fails when the codecs cannot be loaded or OpenCV encodes
// nothing.  Throws what cv::imencode throws.
Status openCvEncode(const std::string& extension, const cv::Mat& image,
                    const std::vector<int>& params,
                    std::vector<unsigned char>& out);

}  // namespace tobrik

#endif  // TOBRIK_IO_OPENCVCODECS_H_
