// PNG encoding straight through libpng, for the images the tools draw (the
// split map): OpenCV's encoder would load its whole codec stack for them.
// Keeps no state; any number of threads may encode at once.
#ifndef TOBRIK_IO_PNGENCODE_H_
#define TOBRIK_IO_PNGENCODE_H_

#include <opencv2/core/mat.hpp>
#include <vector>

namespace tobrik {

// What an image to encode shows, which decides the PNG row filter.
enum class PngContent {
  kPicture,  // libpng's choice per row, best for photographs
  kDrawing,  // flat bands and lines: each row against the one above, which
             // compresses a drawing as well at a quarter of the time
};

// Sets `out` to the PNG of `image` (8 bits a channel; grey, BGR or BGRA as
// OpenCV holds them), compressed at zlib level `level` (0 to 9).  Returns
// false, `out` empty, for another type or an empty image; throws
// std::bad_alloc when memory runs out.
bool encodePng(const cv::Mat& image, int level, std::vector<unsigned char>& out,
               PngContent content = PngContent::kPicture);

}  // namespace tobrik

#endif  // TOBRIK_IO_PNGENCODE_H_
