// libpng reports errors by longjmp: the call that may jump is made from a
// function that holds nothing with a destructor; the output vector is
// written only by the callback, which never throws into C code (a failed
// allocation is noted and turned into a libpng error).
#include "io/pngEncode.h"

#include <png.h>

#include <csetjmp>
#include <new>

namespace tobrik {

namespace {

struct PngWrite {
  std::vector<unsigned char>* out = nullptr;
  bool outOfMemory = false;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  PngWrite* write = static_cast<PngWrite*>(png_get_io_ptr(png));
  try {
    write->out->insert(write->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    write->outOfMemory = true;
  }
  // Outside the handler: the jump must not leave a caught exception open.
  if (write->outOfMemory) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

void failWrite(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void quiet(png_structp, png_const_charp) {}

// Holds nothing with a destructor: libpng may jump out of it.
bool writeImage(png_structp png, png_infop info, const cv::Mat& image,
                int level, PngContent content, png_bytep* rows,
                PngWrite& write) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, &write, writeBytes, flushNothing);
  const int channels = image.channels();
  const int colour = channels == 1   ? PNG_COLOR_TYPE_GRAY
                     : channels == 3 ? PNG_COLOR_TYPE_RGB
                                     : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), 8, colour,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  if (content == PngContent::kDrawing) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  }
  png_write_info(png, info);
  if (channels > 1) png_set_bgr(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

bool encodePng(const cv::Mat& image, int level, std::vector<unsigned char>& out,
               PngContent content) {
  out.clear();
  const int channels = image.channels();
  if (image.empty() || image.depth() != CV_8U ||
      (channels != 1 && channels != 3 && channels != 4)) {
    return false;
  }
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failWrite, quiet);
  if (png == nullptr) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw std::bad_alloc();
  }
  std::vector<png_bytep> rows(static_cast<size_t>(image.rows));
  for (int y = 0; y < image.rows; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(image.ptr<png_byte>(y));
  }
  PngWrite write;
  write.out = &out;
  const bool written =
      writeImage(png, info, image, level, content, rows.data(), write);
  png_destroy_write_struct(&png, &info);
  if (write.outOfMemory) throw std::bad_alloc();
  if (!written) out.clear();
  return written;
}

}  // namespace tobrik
