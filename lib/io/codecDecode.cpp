// The PNG and JPEG paths of cv::imdecode (OpenCV 4.6), taken call by call:
// the same libpng transformations and libjpeg settings in the same order,
// the same memory source with its quirks (a JPEG source that suspends at the
// end of the data instead of ending the image), the same EXIF reading, so
// that the pixels are OpenCV's to the byte; only the codecs' messages go to
// the caller instead of standard error.
//
// The codecs report errors by longjmp.  Each call that may jump is made from
// a small function that holds nothing with a destructor (the jump would skip
// it); the C++ objects (the image, the row pointers) live in the callers,
// which the jump never crosses.  The message callbacks write into fixed
// storage, so nothing in them can throw into C code.
#include "io/codecDecode.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace tobrik {
namespace {

// What the codecs said about one image, "; " between the messages, each
// one once.  Fixed storage: filled from C callbacks, where nothing may
// throw; a long tale is cut and ends in "; ...".
class MessageSink {
 public:
  void add(const char* kind, const char* message) {
    char entry[kEntry];
    std::snprintf(entry, sizeof entry, "%s%s", kind, message);
    const size_t length = std::strlen(entry);
    if (length == 0 || contains(entry, length)) return;
    const size_t needed = length + (length_ > 0 ? 2 : 0);
    if (cut_ || length_ + needed >= sizeof text_) {
      cut_ = true;
      return;
    }
    if (length_ > 0) {
      std::memcpy(text_ + length_, "; ", 2);
      length_ += 2;
    }
    std::memcpy(text_ + length_, entry, length);
    length_ += length;
  }

  std::string text() const {
    std::string all(text_, length_);
    if (cut_) all += length_ > 0 ? "; ..." : "...";
    return all;
  }

 private:
  static constexpr size_t kEntry = 320;

  bool contains(const char* entry, size_t length) const {
    for (size_t at = 0; at + length <= length_;) {
      if (std::memcmp(text_ + at, entry, length) == 0 &&
          (at + length == length_ || text_[at + length] == ';')) {
        return true;
      }
      const void* next = std::memchr(text_ + at, ';', length_ - at);
      if (next == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(next) - text_) + 2;
    }
    return false;
  }

  char text_[1536];
  size_t length_ = 0;
  bool cut_ = false;
};

// cv::imdecode refuses (with an exception) images larger than this before
// it decodes; such images are left to it.  Its limits may be changed
// through the environment (OPENCV_IO_MAX_IMAGE_WIDTH, _HEIGHT, _PIXELS):
// they are read here as OpenCV reads them, a number with an optional K, M
// or G (KB, MB, GB: times 1024 each), so that the codecs keep PNG and JPEG
// (and their messages) whatever the setting; one that does not read so
// leaves every image to OpenCV, which says what it makes of it.
constexpr uint64_t kOpenCvMaxSide = uint64_t{1} << 20;
constexpr uint64_t kOpenCvMaxPixels = uint64_t{1} << 30;

// Reads the limit `name` into `value` (left as it is when unset); false
// when it is set to something that does not read.
bool openCvLimit(const char* name, uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (end == text || errno != 0 || *text == '-') return false;
  uint64_t unit = 1;
  const std::string suffix(end);
  if (suffix == "K" || suffix == "KB") {
    unit = uint64_t{1} << 10;
  } else if (suffix == "M" || suffix == "MB") {
    unit = uint64_t{1} << 20;
  } else if (suffix == "G" || suffix == "GB") {
    unit = uint64_t{1} << 30;
  } else if (!suffix.empty()) {
    return false;
  }
  if (number > UINT64_MAX / unit) return false;
  value = number * unit;
  return true;
}

struct OpenCvLimits {
  bool readable = true;
  uint64_t width = kOpenCvMaxSide, height = kOpenCvMaxSide;
  uint64_t pixels = kOpenCvMaxPixels;
};

OpenCvLimits openCvLimits() {
  OpenCvLimits limits;
  limits.readable = openCvLimit("OPENCV_IO_MAX_IMAGE_WIDTH", limits.width) &&
                    openCvLimit("OPENCV_IO_MAX_IMAGE_HEIGHT", limits.height) &&
                    openCvLimit("OPENCV_IO_MAX_IMAGE_PIXELS", limits.pixels);
  return limits;
}

bool openCvTakesSize(uint64_t width, uint64_t height) {
  const OpenCvLimits limits = openCvLimits();
  return width > 0 && height > 0 && width <= limits.width &&
         height <= limits.height &&
         (height == 0 || width <= limits.pixels / height);
}

bool openCvLimitsChanged() { return !openCvLimits().readable; }

// ---------------------------------------------------------------- EXIF

// The orientation tag of an EXIF block (a TIFF header and IFD0), found as
// OpenCV's EXIF reader finds it: IFD0's entries are read in order, each of
// the tags that reader knows read with its bounds checks, and the first
// failed check ends the reading, keeping what was read before it.  Returns
// the first orientation entry's value, 0 when there is none.
class ExifOrientation {
 public:
  ExifOrientation(const unsigned char* data, size_t size)
      : data_(data), size_(size) {
    // "II" Intel order; "MM", and anything else, Motorola order.
    intel_ =
        size_ >= 1 && (size_ == 1 || data_[0] == data_[1]) && data_[0] == 'I';
  }

  int value() const {
    uint32_t mark = 0, offset = 0, entries = 0;
    if (!u16(2, mark) || mark != 0x2A) return 0;
    if (!u32(4, offset) || !u16(offset, entries)) return 0;
    offset += 2;  // 32-bit arithmetic, as the reader's
    int found = 0;
    bool have = false;
    for (uint32_t e = 0; e < entries; ++e, offset += 12) {
      uint32_t tag = 0;
      if (!u16(offset, tag)) return found;
      if (!readEntry(tag, offset, have, found)) return found;
    }
    return found;
  }

 private:
  bool u16(size_t at, uint32_t& v) const {
    if (at + 1 >= size_) return false;
    v = intel_ ? data_[at] | data_[at + 1] << 8
               : data_[at] << 8 | data_[at + 1];
    return true;
  }
  bool u32(size_t at, uint32_t& v) const {
    if (at + 3 >= size_) return false;
    const uint32_t b0 = data_[at], b1 = data_[at + 1], b2 = data_[at + 2],
                   b3 = data_[at + 3];
    v = intel_ ? b0 | b1 << 8 | b2 << 16 | b3 << 24
               : b0 << 24 | b1 << 16 | b2 << 8 | b3;
    return true;
  }
  bool rational(size_t at) const {
    uint32_t v = 0;
    return u32(at, v) && u32(at + 4, v);
  }
  // `count` rationals from the offset stored in the entry at `entry`.
  bool rationals(size_t entry, int count) const {
    uint32_t at = 0;
    if (!u32(entry + 8, at)) return false;
    for (int i = 0; i < count; ++i, at += 8) {
      if (!rational(at)) return false;
    }
    return true;
  }
  // Reads the entry of `tag` at `entry` as the reader does; false where a
  // check fails.
  bool readEntry(uint32_t tag, size_t entry, bool& have, int& found) const {
    uint32_t v = 0;
    switch (tag) {
      case 0x010E:    // image description
      case 0x010F:    // make
      case 0x0110:    // model
      case 0x0131:    // software
      case 0x0132:    // date and time
      case 0x8298: {  // copyright
        uint32_t count = 0, at = 8;
        if (!u32(entry + 4, count)) return false;
        if (count > 4 && !u32(entry + 8, at)) return false;
        return at <= size_ && size_t{at} + count <= size_;
      }
      case 0x0112:  // orientation
        if (!u16(entry + 8, v)) return false;
        if (!have) found = static_cast<int>(v);
        have = true;
        return true;
      case 0x011A:  // x resolution
      case 0x011B:  // y resolution
        return rationals(entry, 1);
      case 0x0128:  // resolution unit
      case 0x0213:  // YCbCr positioning
        return u16(entry + 8, v);
      case 0x013E:  // white point
        return rationals(entry, 2);
      case 0x013F:  // primary chromaticities
      case 0x0214:  // reference black and white
        return rationals(entry, 6);
      case 0x0211:  // YCbCr coefficients
        return rationals(entry, 3);
      default:
        return true;
    }
  }

  const unsigned char* data_;
  size_t size_;
  bool intel_ = false;
};

int exifOrientation(const unsigned char* data, size_t size) {
  if (data == nullptr || size == 0) return 0;
  return ExifOrientation(data, size).value();
}

// Turns `image` as OpenCV does for an EXIF orientation.
void applyOrientation(int orientation, cv::Mat& image) {
  switch (orientation) {
    case 2:
      cv::flip(image, image, 1);
      break;
    case 3:
      cv::flip(image, image, -1);
      break;
    case 4:
      cv::flip(image, image, 0);
      break;
    case 5:
      cv::transpose(image, image);
      break;
    case 6:
      cv::transpose(image, image);
      cv::flip(image, image, 1);
      break;
    case 7:
      cv::transpose(image, image);
      cv::flip(image, image, -1);
      break;
    case 8:
      cv::transpose(image, image);
      cv::flip(image, image, 0);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- PNG

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  MessageSink* sink = nullptr;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool outOfMemory = false;  // an allocation of libpng's failed

  ~PngRead() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, &end);
  }
};

void pngError(png_structp png, png_const_charp message) {
  static_cast<PngRead*>(png_get_error_ptr(png))
      ->sink->add("libpng error: ", message);
  // Returning would let libpng print the message itself.
  png_longjmp(png, 1);
}

void pngWarning(png_structp png, png_const_charp message) {
  static_cast<PngRead*>(png_get_error_ptr(png))
      ->sink->add("libpng warning: ", message);
}

// libpng's allocations, through malloc as its own, noting a failure: libpng
// reports it as an error of the image ("IDAT: insufficient memory"), which
// is none of the image's fault.
png_voidp pngAllocate(png_structp png, png_alloc_size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    static_cast<PngRead*>(png_get_mem_ptr(png))->outOfMemory = true;
  }
  return memory;
}

void pngRelease(png_structp, png_voidp memory) { std::free(memory); }

// OpenCV's reader from memory: a read past the end is an error.
void pngReadBytes(png_structp png, png_bytep into, png_size_t length) {
  PngRead* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->at + length > read->size) {
    png_error(png, "PNG input buffer is incomplete");
    return;
  }
  std::memcpy(into, read->data + read->at, length);
  read->at += length;
}

// Holds nothing with a destructor: libpng may jump out of it.
bool pngReadHeader(PngRead& read) {
  if (setjmp(png_jmpbuf(read.png)) != 0) return false;
  png_set_read_fn(read.png, &read, pngReadBytes);
  png_read_info(read.png, read.info);
  png_get_IHDR(read.png, read.info, &read.width, &read.height, &read.bitDepth,
               &read.colorType, nullptr, nullptr, nullptr);
  return true;
}

// OpenCV's transformations for an 8-bit three-channel image, in its order;
// with `alpha`, the transparency (an alpha channel, or a tRNS chunk made
// one) is kept as a fourth channel, the colour channels as they are without.
// Holds nothing with a destructor: libpng may jump out of it.
bool pngReadPixels(PngRead& read, png_bytep* rows, bool alpha) {
  if (setjmp(png_jmpbuf(read.png)) != 0) return false;
  png_structp png = read.png;
  if (read.bitDepth == 16) {
    png_set_strip_16(png);
  } else {
    png_set_swap(png);  // no effect below 16 bits; OpenCV asks all the same
  }
  if (!alpha) png_set_strip_alpha(png);
  if (read.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (alpha && png_get_valid(png, read.info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
  }
  if ((read.colorType & PNG_COLOR_MASK_COLOR) == 0 && read.bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if ((read.colorType & PNG_COLOR_MASK_COLOR) != 0) {
    png_set_bgr(png);
  } else {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, read.info);
  png_read_image(png, rows);
  png_read_end(png, read.end);
  return true;
}

CodecDecode decodePng(const unsigned char* bytes, size_t size, bool withAlpha,
                      cv::Mat& image, MessageSink& sink) {
  PngRead read;
  read.data = bytes;
  read.size = size;
  read.sink = &sink;
  read.png =
      png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &read, pngError,
                               pngWarning, &read, pngAllocate, pngRelease);
  if (read.png == nullptr) throw std::bad_alloc();
  read.info = png_create_info_struct(read.png);
  read.end = png_create_info_struct(read.png);
  if (read.info == nullptr || read.end == nullptr) throw std::bad_alloc();
  if (!pngReadHeader(read)) {
    if (read.outOfMemory) throw std::bad_alloc();
    return CodecDecode::kFailed;
  }
  if (!openCvTakesSize(read.width, read.height)) {
    return CodecDecode::kNotHandled;
  }
  const bool alpha =
      withAlpha && ((read.colorType & PNG_COLOR_MASK_ALPHA) != 0 ||
                    png_get_valid(read.png, read.info, PNG_INFO_tRNS) != 0);
  image.create(static_cast<int>(read.height), static_cast<int>(read.width),
               alpha ? CV_8UC4 : CV_8UC3);
  std::vector<png_bytep> rows(read.height);
  for (png_uint_32 y = 0; y < read.height; ++y) {
    rows[y] = image.ptr<png_byte>(static_cast<int>(y));
  }
  if (!pngReadPixels(read, rows.data(), alpha)) {
    image.release();
    if (read.outOfMemory) throw std::bad_alloc();
    return CodecDecode::kFailed;
  }
  // The EXIF block before the image data, else the one after it.
  png_uint_32 exifSize = 0;
  png_bytep exif = nullptr;
  if (png_get_valid(read.png, read.info, PNG_INFO_eXIf) != 0) {
    png_get_eXIf_1(read.png, read.info, &exifSize, &exif);
  } else if (png_get_valid(read.png, read.end, PNG_INFO_eXIf) != 0) {
    png_get_eXIf_1(read.png, read.end, &exifSize, &exif);
  }
  applyOrientation(exifOrientation(exif, exifSize), image);
  return CodecDecode::kDecoded;
}

// ---------------------------------------------------------------- JPEG

struct JpegRead {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  jpeg_source_mgr source;
  std::jmp_buf jump;
  MessageSink* sink = nullptr;
  bool created = false;
  bool delivered = false;  // the rows are in; later errors do not count
  int firstMissingRow = -1;
  bool suspended = false;    // the data ended before the header or the scans
  bool outOfMemory = false;  // an allocation of libjpeg's failed
  int orientation = 0;

  JpegRead() {
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&source, 0, sizeof source);
  }
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

JpegRead* jpegReadOf(j_common_ptr cinfo) {
  return static_cast<JpegRead*>(cinfo->client_data);
}

void jpegErrorExit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  JpegRead* read = jpegReadOf(cinfo);
  if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) read->outOfMemory = true;
  // An arithmetic-coded scan cannot suspend: at the end of the data libjpeg
  // says "Suspension not allowed here", which is that the data ended.
  if (cinfo->err->msg_code == JERR_CANT_SUSPEND) read->suspended = true;
  // Once the data has ended, the errors that follow are libjpeg's state
  // checks ("Improper call to JPEG library in state 207", "too few
  // scanlines"), which the message on the end of the data says better.
  if (!read->delivered && !read->suspended) {
    read->sink->add("libjpeg error: ", text);
  }
  std::longjmp(read->jump, 1);
}

// Called for the first warning of an image (libjpeg counts the rest).
void jpegOutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  jpegReadOf(cinfo)->sink->add("libjpeg warning: ", text);
}

void jpegNothing(j_decompress_ptr) {}

// OpenCV's memory source: at the end of the data it suspends instead of
// inserting an end of image, so a truncated scan keeps what was decoded and
// every later row repeats the last one that came out.
boolean jpegFillInput(j_decompress_ptr) { return FALSE; }

void jpegSkipInput(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* source = cinfo->src;
  if (count > static_cast<long>(source->bytes_in_buffer)) {
    source->next_input_byte += source->bytes_in_buffer;
    source->bytes_in_buffer = 0;
  } else if (count > 0) {
    source->bytes_in_buffer -= static_cast<size_t>(count);
    source->next_input_byte += count;
  }
}

// Holds nothing with a destructor: libjpeg may jump out of it.
bool jpegReadHeader(JpegRead& read, const unsigned char* bytes, size_t size,
                    int scale) {
  if (setjmp(read.jump) != 0) return false;
  jpeg_create_decompress(&read.cinfo);
  read.created = true;
  read.source.init_source = jpegNothing;
  read.source.fill_input_buffer = jpegFillInput;
  read.source.skip_input_data = jpegSkipInput;
  read.source.resync_to_restart = jpeg_resync_to_restart;
  read.source.term_source = jpegNothing;
  read.source.next_input_byte = bytes;
  read.source.bytes_in_buffer = size;
  read.cinfo.src = &read.source;
  jpeg_save_markers(&read.cinfo, JPEG_APP0 + 1, 0xffff);
  // As OpenCV: a header that suspends shows in the state check of the
  // next call.
  if (jpeg_read_header(&read.cinfo, TRUE) == JPEG_SUSPENDED) {
    read.suspended = true;
  }
  read.cinfo.scale_num = 1;
  read.cinfo.scale_denom = static_cast<unsigned>(scale);
  jpeg_calc_output_dimensions(&read.cinfo);
  return true;
}

// The EXIF orientation of the header read into `cinfo`, 0 when none.
int jpegOrientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    // The first APP1 segment, whatever it holds, after its six bytes of
    // "Exif\0\0".
    if (m->data_length > 6) {
      return exifOrientation(m->data + 6, m->data_length - 6);
    }
    break;
  }
  return 0;
}

void cmykToBgr(const JSAMPLE* cmyk, unsigned char* bgr, int width) {
  for (int i = 0; i < width; ++i, cmyk += 4, bgr += 3) {
    const int k = cmyk[3];
    bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
    bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
    bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
  }
}

void cmykToGray(const JSAMPLE* cmyk, unsigned char* gray, int width) {
  // OpenCV's weights in 14-bit fixed point.
  constexpr int kR = 4899, kG = 9617, kB = (1 << 14) - kR - kG;
  for (int i = 0; i < width; ++i, cmyk += 4) {
    const int k = cmyk[3];
    const int c = k - ((255 - cmyk[0]) * k >> 8);
    const int m = k - ((255 - cmyk[1]) * k >> 8);
    const int y = k - ((255 - cmyk[2]) * k >> 8);
    gray[i] = static_cast<unsigned char>(
        (y * kB + m * kG + c * kR + (1 << 13)) >> 14);
  }
}

// OpenCV's decode into `out` (rows `step` apart, three channels when
// `color`, else one).  Holds nothing with a destructor: libjpeg may jump
// out of it.
bool jpegReadPixels(JpegRead& read, bool color, unsigned char* out,
                    size_t step) {
  if (setjmp(read.jump) != 0) return read.delivered;
  jpeg_decompress_struct& cinfo = read.cinfo;
  // Missing Huffman tables (Motion JPEG frames) are the standard ones,
  // which libjpeg-turbo supplies itself, as OpenCV does.
  const bool cmyk = cinfo.num_components == 4;
  if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
    cinfo.out_color_components = 4;
  } else {
    cinfo.out_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
    cinfo.out_color_components = color ? 3 : 1;
  }
  read.orientation = jpegOrientation(cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  if (!jpeg_start_decompress(&cinfo)) read.suspended = true;
  JSAMPARRAY buffer = (*cinfo.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
      static_cast<JDIMENSION>(width) * 4, 1);
  // OpenCV leaves this row as it comes from the allocator; zeroed, rows
  // that are never decoded are at least the same from run to run.
  std::memset(buffer[0], 0, static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    if (jpeg_read_scanlines(&cinfo, buffer, 1) != 1 &&
        read.firstMissingRow < 0) {
      read.firstMissingRow = y;
      read.suspended = true;
    }
    unsigned char* row = out + static_cast<size_t>(y) * step;
    const JSAMPLE* from = buffer[0];
    if (color && cmyk) {
      cmykToBgr(from, row, width);
    } else if (color) {
      for (int x = 0; x < width; ++x, from += 3, row += 3) {
        row[0] = from[2];
        row[1] = from[1];
        row[2] = from[0];
      }
    } else if (cmyk) {
      cmykToGray(from, row, width);
    } else {
      std::memcpy(row, from, static_cast<size_t>(width));
    }
  }
  read.delivered = true;
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Says where the data ended, if it did before the image.
void noteEnd(const JpegRead& read, MessageSink& sink) {
  if (!read.suspended) return;
  char text[160];
  if (read.firstMissingRow > 0) {
    // In rows of the image, not of a reduced decode.
    const long long scale = std::max(1u, read.cinfo.scale_denom);
    std::snprintf(text, sizeof text,
                  "the data ends before the image does (rows %lld to %lld "
                  "repeat the one before)",
                  read.firstMissingRow * scale,
                  static_cast<long long>(read.cinfo.image_height) - 1);
  } else {
    std::snprintf(text, sizeof text, "the data ends before the image does");
  }
  sink.add("libjpeg: ", text);
}

// Makes `read` report to `sink`.
void jpegReportTo(JpegRead& read, MessageSink& sink) {
  read.sink = &sink;
  read.cinfo.err = jpeg_std_error(&read.errors);
  read.errors.error_exit = jpegErrorExit;
  read.errors.output_message = jpegOutputMessage;
  read.cinfo.client_data = &read;
}

// Adds libjpeg's count of warnings when it held back some.
void noteWarnings(const JpegRead& read, MessageSink& sink) {
  if (read.errors.num_warnings > 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%ld warnings in all",
                  read.errors.num_warnings);
    sink.add("libjpeg: ", text);
  }
}

CodecDecode decodeJpeg(const unsigned char* bytes, size_t size, int scale,
                       cv::Mat& image, MessageSink& sink) {
  JpegRead read;
  jpegReportTo(read, sink);
  if (!jpegReadHeader(read, bytes, size, scale)) {
    if (read.outOfMemory) throw std::bad_alloc();
    noteEnd(read, sink);
    return CodecDecode::kFailed;
  }
  const uint64_t width = read.cinfo.output_width;
  const uint64_t height = read.cinfo.output_height;
  if (!openCvTakesSize(width, height)) return CodecDecode::kNotHandled;
  const bool color = scale == 1;
  image.create(static_cast<int>(height), static_cast<int>(width),
               color ? CV_8UC3 : CV_8UC1);
  const bool delivered = jpegReadPixels(read, color, image.data, image.step);
  noteEnd(read, sink);
  noteWarnings(read, sink);
  if (!delivered) {
    image.release();
    if (read.outOfMemory) throw std::bad_alloc();
    return CodecDecode::kFailed;
  }
  applyOrientation(read.orientation, image);
  return CodecDecode::kDecoded;
}

// Entropy-decodes every scan into libjpeg's coefficient arrays.  Holds
// nothing with a destructor: libjpeg may jump out of it.
bool jpegReadCoefficients(JpegRead& read, jvirt_barray_ptr*& arrays) {
  if (setjmp(read.jump) != 0) return false;
  arrays = jpeg_read_coefficients(&read.cinfo);
  // A source that suspends (the data ended early) gives no arrays.
  return arrays != nullptr;
}

// Whether the whole decode of the image read into `cinfo` gives what its
// coefficients say without more: the luminance (or grey) at full size as
// component 0, and, for a progressive image, every coefficient refined to
// the end (else libjpeg smooths the blocks it decodes whole).
bool coefficientsDecidePixels(const jpeg_decompress_struct& cinfo) {
  const bool colours =
      (cinfo.jpeg_color_space == JCS_YCbCr && cinfo.num_components == 3) ||
      (cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1);
  if (!colours || cinfo.comp_info == nullptr) return false;
  const jpeg_component_info& luma = cinfo.comp_info[0];
  if (luma.h_samp_factor != cinfo.max_h_samp_factor ||
      luma.v_samp_factor != cinfo.max_v_samp_factor) {
    return false;
  }
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (cinfo.comp_info[c].quant_table == nullptr) return false;
  }
  if (cinfo.progressive_mode && cinfo.coef_bits != nullptr) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      for (int k = 0; k < DCTSIZE2; ++k) {
        if (cinfo.coef_bits[c][k] != 0) return false;
      }
    }
  }
  return true;
}

// Gives `feed` what decides the pixels and fills `means` (rows of
// `meansStep` floats) from the luminance's DC coefficients.  Holds nothing
// with a destructor: libjpeg may jump out of it.
bool jpegFeedCoefficients(JpegRead& read, jvirt_barray_ptr* arrays,
                          CoefficientFeed feed, void* state, float* means,
                          size_t meansStep) {
  if (setjmp(read.jump) != 0) return false;
  jpeg_decompress_struct& cinfo = read.cinfo;
  // An orientation that turns nothing (1, upright, or a value outside 2 to
  // 8) leaves the pixels those of no tag: fed as none, so that such a copy
  // is an exact duplicate of the file without it.
  const int32_t turn =
      read.orientation >= 2 && read.orientation <= 8 ? read.orientation : 0;
  const int32_t shape[6] = {1,  // the layout of what follows
                            static_cast<int32_t>(cinfo.image_width),
                            static_cast<int32_t>(cinfo.image_height),
                            cinfo.num_components,
                            static_cast<int32_t>(cinfo.jpeg_color_space),
                            turn};
  feed(state, shape, sizeof shape);
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    const int32_t sampling[4] = {
        component.h_samp_factor, component.v_samp_factor,
        static_cast<int32_t>(component.width_in_blocks),
        static_cast<int32_t>(component.height_in_blocks)};
    feed(state, sampling, sizeof sampling);
    feed(state, component.quant_table->quantval,
         sizeof component.quant_table->quantval);
  }
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    const size_t rowBytes = component.width_in_blocks * sizeof(JBLOCK);
    // libjpeg's 1/8 decode of a block: its DC coefficient dequantised,
    // over 8 rounded (jpeg_idct_1x1), about mid grey, which is the block's
    // mean in the whole decode before that rounds.  Computed as libjpeg
    // does, so that the means are IMREAD_REDUCED_GRAYSCALE_8's pixels.
    const int dcQuant = component.quant_table->quantval[0];
    for (JDIMENSION y = 0; y < component.height_in_blocks; ++y) {
      JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&cinfo), arrays[c], y, 1, FALSE);
      feed(state, row[0], rowBytes);
      if (c != 0) continue;
      float* out = means + y * meansStep;
      for (JDIMENSION x = 0; x < component.width_in_blocks; ++x) {
        const int mean = ((row[0][x][0] * dcQuant + 4) >> 3) + 128;
        out[x] = static_cast<float>(mean < 0 ? 0 : mean > 255 ? 255 : mean);
      }
    }
  }
  read.delivered = true;
  jpeg_finish_decompress(&cinfo);
  return true;
}

CodecDecode jpegBlocks(const unsigned char* bytes, size_t size,
                       CoefficientFeed feed, void* state, cv::Mat& means,
                       cv::Size& pixels, MessageSink& sink) {
  JpegRead read;
  jpegReportTo(read, sink);
  if (!jpegReadHeader(read, bytes, size, 1) || read.suspended) {
    return CodecDecode::kNotHandled;
  }
  if (!openCvTakesSize(read.cinfo.image_width, read.cinfo.image_height)) {
    return CodecDecode::kNotHandled;
  }
  if (read.cinfo.comp_info == nullptr) return CodecDecode::kNotHandled;
  // The means are taken before the coefficient arrays (the header gives
  // their size), so that their blocks lie below the arrays in the thread's
  // heap: taken after, the small block that describes them stayed above
  // the arrays in the allocator's per-thread cache once freed, and the next
  // image's arrays went above it, each thread touching 10.6 MB where 7 do.
  const jpeg_component_info& luma = read.cinfo.comp_info[0];
  cv::Mat stored(static_cast<int>(luma.height_in_blocks),
                 static_cast<int>(luma.width_in_blocks), CV_32FC1);
  jvirt_barray_ptr* arrays = nullptr;
  if (!jpegReadCoefficients(read, arrays) ||
      !coefficientsDecidePixels(read.cinfo)) {
    return CodecDecode::kNotHandled;
  }
  read.orientation = jpegOrientation(read.cinfo);
  if (!jpegFeedCoefficients(read, arrays, feed, state, stored.ptr<float>(),
                            stored.step1())) {
    return CodecDecode::kNotHandled;
  }
  noteWarnings(read, sink);
  applyOrientation(read.orientation, stored);
  means = std::move(stored);
  const int width = static_cast<int>(read.cinfo.image_width);
  const int height = static_cast<int>(read.cinfo.image_height);
  pixels = read.orientation >= 5 && read.orientation <= 8
               ? cv::Size(height, width)
               : cv::Size(width, height);
  return CodecDecode::kDecoded;
}

}  // namespace

CodecDecode readJpegBlocks(const unsigned char* bytes, size_t size,
                           CoefficientFeed feed, void* state, cv::Mat& means,
                           cv::Size& pixels, std::string& messages) {
  messages.clear();
  means.release();
  const bool jpeg =
      size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  if (!jpeg || openCvLimitsChanged()) return CodecDecode::kNotHandled;
  MessageSink sink;
  const CodecDecode outcome =
      jpegBlocks(bytes, size, feed, state, means, pixels, sink);
  if (outcome == CodecDecode::kDecoded) messages = sink.text();
  return outcome;
}

CodecDecode decodeWithCodec(const unsigned char* bytes, size_t size, int scale,
                            cv::Mat& image, std::string& messages,
                            bool withAlpha) {
  messages.clear();
  image.release();
  static const unsigned char kPng[8] = {0x89, 'P',  'N',  'G',
                                        '\r', '\n', 0x1A, '\n'};
  const bool png = size >= 8 && std::memcmp(bytes, kPng, 8) == 0;
  const bool jpeg =
      size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  if ((!png && !jpeg) || (png && scale != 1) || openCvLimitsChanged()) {
    return CodecDecode::kNotHandled;
  }
  MessageSink sink;
  const CodecDecode outcome =
      png ? decodePng(bytes, size, withAlpha, image, sink)
          : decodeJpeg(bytes, size, scale, image, sink);
  if (outcome == CodecDecode::kNotHandled) {
    image.release();
  } else {
    messages = sink.text();
  }
  return outcome;
}

}  // namespace tobrik
