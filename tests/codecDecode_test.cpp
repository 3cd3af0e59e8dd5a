// PNG and JPEG decoding through libpng and libjpeg directly: the pixels are
// cv::imdecode's to the byte, for every PNG colour type and bit depth and
// for JPEG in colour, grey, CMYK, progressive and reduced, EXIF orientations
// and damaged files included; the codecs' messages come back with the image
// and none reaches standard error.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "duplicates/imageFingerprint.h"
#include "io/imageBlocks.h"
#include "jpegWriter.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {
namespace {

using Bytes = std::string;

// The casts to unsigned char matter where char is signed: a byte of 0xFF would otherwise widen to
// 0xFFFFFFFF and overwrite the higher bytes. The caller must make sure that four bytes exist from
// `at` on.
uint32_t bigEndian32(const Bytes& b, size_t at) {
  return uint32_t{static_cast<unsigned char>(b[at])} << 24 |
         uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// Appends the most significant byte first, so 13 becomes 00 00 00 0D.
void putBigEndian32(Bytes& into, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    into.push_back(static_cast<char>(v >> shift & 0xFF));
  }
}

// A PNG chunk with its length and CRC.
Bytes pngChunk(const char* type, const Bytes& data) {
  Bytes chunk;
  // The length field counts the data alone, without type and CRC, which is why findChunk() adds 12
  // to step over a chunk.
  putBigEndian32(chunk, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so these two are joined first. `type`
  // must have at least four characters.
  const Bytes body = std::string(type, 4) + data;
  chunk += body;
  putBigEndian32(chunk, static_cast<uint32_t>(crc32(
                            0, reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()))));
  return chunk;
}

// The offset of the first chunk of `type`, or npos.
size_t findChunk(const Bytes& png, const char* type) {
  // The first chunk follows the 8-byte PNG signature. The loop condition keeps the length and type
  // fields inside the string before they are read.
  for (size_t at = 8; at + 8 <= png.size();) {
    if (png.compare(at + 4, 4, type) == 0) return at;
    // Length, type and CRC take 4 bytes each besides the data: IHDR at 8 has 13 data bytes, so the
    // next chunk starts at 8 + 12 + 13 = 33.
    at += 12 + bigEndian32(png, at);
  }
  // Callers here hand the result straight to insert(), which throws for npos, so the chunk they
  // name must exist.
  return std::string::npos;
}

// A TIFF block with IFD0 holding an orientation entry (after one entry for
// the make, so that the reader walks a string first), big or little endian.
Bytes exifBlock(int orientation, bool intel) {
  Bytes b;
  // Both writers append in the byte order chosen by `intel`. This one keeps the low 16 bits of
  // `v`: 0x0112 becomes 12 01 for Intel and 01 12 otherwise.
  auto u16 = [&](uint32_t v) {
    if (intel) {
      b.push_back(static_cast<char>(v & 0xFF));
      b.push_back(static_cast<char>(v >> 8));
    } else {
      b.push_back(static_cast<char>(v >> 8));
      b.push_back(static_cast<char>(v & 0xFF));
    }
  };
  // The halves swap places as well as the bytes inside them, so 8 becomes 08 00 00 00 or 00 00 00
  // 08.
  auto u32 = [&](uint32_t v) {
    if (intel) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  };
  // The byte order mark tells the reader how to read every number after it, so it must agree with
  // what u16 and u32 write.
  b += intel ? "II" : "MM";
  u16(0x2A);
  // Offset of IFD0 from the start of the block. The mark, the magic number and this field take 2 +
  // 2 + 4 = 8 bytes, so the directory follows at once.
  u32(8);
  u16(2);       // entries
  u16(0x010F);  // make: "cam\0", inline
  // Type 2 is ASCII, and the count of 4 includes the closing NUL. Values of up to four bytes stand
  // in the entry itself instead of behind an offset.
  u16(2);
  u32(4);
  // The explicit length keeps the NUL, at which a plain literal would end; the entry would then be
  // one byte short and shift all that follows.
  b += std::string("cam\0", 4);
  u16(0x0112);  // orientation, SHORT
  u16(3);
  u32(1);
  // A SHORT fills the first two bytes of the four-byte value field in either byte order. The zero
  // after it pads the field, so the entry keeps its 12 bytes.
  u16(static_cast<uint32_t>(orientation));
  u16(0);
  u32(0);  // no next IFD
  return b;
}

// Pixels that compress like a picture: a gradient with noise.
std::vector<unsigned char> samples(int width, int height, int channels,
                                   unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same arguments give the same
  // samples in every run.
  std::mt19937 random(seed);
  std::vector<unsigned char> s(static_cast<size_t>(width) * height * channels);
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The divisor is at least 1, so an image one pixel wide does not divide by zero. The noise
        // runs from -11 to 11, as random() % 23 gives 0 to 22.
        const int v =
            (x * 255 / std::max(width - 1, 1) + y * 97 + c * 60) % 256 +
            static_cast<int>(random() % 23) - 11;
        // The sum can range from -11 to 266, so it is clamped; a bare cast would wrap 266 to 10
        // and put a hard jump into the gradient.
        s[i++] = static_cast<unsigned char>(std::min(255, std::max(0, v)));
      }
    }
  }
  return s;
}

// One PNG for makePng() to write. The tables fill it by position, so a new field must go at the
// end or into every row. Colour type and bit depth must be a pair that PNG allows, or libpng
// refuses the header and makePng() reports a test failure.
struct PngCase {
  const char* name;
  int colorType;
  int bitDepth;
  int width, height;
  bool interlaced;
  bool transparency;  // a tRNS chunk
  int orientation;    // 0: no eXIf chunk
  // Read only when `orientation` is not 0, since there is no chunk to place otherwise.
  bool exifAfterData;
};

// libpng hands over the file in pieces, in file order. The io pointer is the string given to
// png_set_write_fn(), which must live until writing ends.
void pngWriteBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<Bytes*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}
// The string needs no flushing, but a function must be given: for null, libpng falls back to its
// own flush, which takes the io pointer for a FILE*.
void pngFlush(png_structp) {}

// Writes the image with libpng into a string, then splices the eXIf chunk into the finished bytes.
// Returns an empty string, with a test failure recorded, if libpng reports an error.
Bytes makePng(const PngCase& c) {
  Bytes out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's errors jump back to this point, so it has to be set before the calls below that can
  // fail.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << c.name << ": libpng cannot write it";
    return {};
  }
  png_set_write_fn(png, &out, pngWriteBytes, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(c.width),
               static_cast<png_uint_32>(c.height), c.bitDepth, c.colorType,
               c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  png_color_16 key{};
  if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
    // One entry for each index the bit depth can express, 4 for depth 2, so whatever bits
    // samples() yields are a valid index.
    const int entries = 1 << c.bitDepth;
    for (int i = 0; i < entries; ++i) {
      palette.push_back(png_color{static_cast<png_byte>(i * 37 % 256),
                                  static_cast<png_byte>(255 - i * 11 % 256),
                                  static_cast<png_byte>(i * 5 % 256)});
      alphas.push_back(static_cast<png_byte>(i * 91 % 256));
    }
    png_set_PLTE(png, info, palette.data(), entries);
    if (c.transparency) {
      // Just over half the entries get an alpha, 3 of 4 at depth 2 or 129 of 256 at depth 8. PNG
      // treats the entries beyond the tRNS list as opaque, so both kinds occur.
      png_set_tRNS(png, info, alphas.data(), entries / 2 + 1, nullptr);
    }
  } else if (c.transparency) {
    // One sample value is keyed as transparent. It stays within the bit depth: 4 / 3 = 1 at depth
    // 2, 256 / 3 = 85 at depth 8. Grey images use `gray`, RGB ones the other three.
    key.gray = key.red = static_cast<png_uint_16>((1 << c.bitDepth) / 3);
    key.green = key.blue = 7;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  const int channels = c.colorType == PNG_COLOR_TYPE_RGB          ? 3
                       : c.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  // Rows are packed and rounded up to whole bytes: 13 pixels of 1 bit need (13 + 7) / 8 = 2 bytes.
  const size_t rowBytes =
      (static_cast<size_t>(c.width) * channels * c.bitDepth + 7) / 8;
  // samples() is asked for bytes, not pixels: the row length in bytes is its width, with one
  // channel. That fills packed and 16-bit rows alike, whatever the bit depth.
  std::vector<unsigned char> pixels =
      samples(static_cast<int>(rowBytes), c.height, 1,
              static_cast<unsigned>(c.width * 31 + c.bitDepth));
  // The row pointers lead into `pixels`, which must be neither resized nor destroyed until
  // png_write_png() has returned.
  std::vector<png_bytep> rows(static_cast<size_t>(c.height));
  for (int y = 0; y < c.height; ++y) {
    rows[static_cast<size_t>(y)] = pixels.data() + y * rowBytes;
  }
  // png_write_png() takes its rows from `info`, so they must be attached first. It also runs the
  // Adam7 passes itself when the header asks for interlacing.
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  if (c.orientation != 0) {
    // An odd width selects little endian. The orientation test uses widths of 7 + orientation, so
    // its cases alternate between the byte orders: orientation 1 has width 8 and is big endian.
    const Bytes exif = pngChunk("eXIf", exifBlock(c.orientation, c.width % 2));
    const size_t at =
        c.exifAfterData ? findChunk(out, "IEND") : findChunk(out, "IDAT");
    // insert() puts the chunk in front of the one found: before the first IDAT, or between the
    // last IDAT and IEND.
    out.insert(at, exif);
  }
  return out;
}

// One JPEG for makeJpeg(), filled by position like PngCase. `input` decides the channels of the
// samples made, `stored` what they are converted to: CMYK input may be stored as YCCK.
struct JpegCase {
  const char* name;
  J_COLOR_SPACE input;   // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  J_COLOR_SPACE stored;  // the colour space in the file
  int width, height;
  bool progressive;
  bool fullChroma;  // 4:4:4 instead of 4:2:0
  int restartRows;
  int orientation;  // 0: no EXIF
  bool xmpFirst;    // an XMP APP1 segment before the EXIF one
};

Bytes makeJpeg(const JpegCase& c) {
  JpegSettings settings;
  settings.input = c.input;
  settings.stored = c.stored;
  settings.quality = 85;
  settings.progressive = c.progressive;
  settings.fullChroma = c.fullChroma;
  settings.restartRows = c.restartRows;
  if (c.xmpFirst) {
    // The NUL that ends the XMP identifier is appended as a character, because the literal's own
    // one is not copied into the string. With this entry ahead of the EXIF one, a reader that
    // looks at the first APP1 alone misses the orientation.
    settings.app1.push_back(std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
                            "<x:xmpmeta/>");
  }
  if (c.orientation != 0) {
    // Even orientations are written little endian and odd ones big endian, so a loop over the
    // orientations covers both. The length 6 keeps the two NULs of the identifier.
    settings.app1.push_back(std::string("Exif\0\0", 6) +
                            exifBlock(c.orientation, c.orientation % 2 == 0));
  }
  const int channels = c.input == JCS_GRAYSCALE ? 1
                       : c.input == JCS_RGB     ? 3
                                                : 4;
  const std::vector<unsigned char> pixels =
      samples(c.width, c.height, channels,
              static_cast<unsigned>(c.width * 7 + c.height));
  // The rows are tightly packed, so the stride is just width times channels.
  return writeJpeg(pixels.data(), c.width, c.height,
                   static_cast<size_t>(c.width) * channels, settings);
}

// Removes every DHT segment before the scan, as a Motion JPEG frame has none.
Bytes withoutHuffmanTables(const Bytes& jpeg) {
  // The start-of-image marker is two bytes with no length field, so it is copied before the walk
  // over the segments.
  Bytes out = jpeg.substr(0, 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length counts its own two bytes but not the marker's two, so a segment takes 2 + length
    // bytes: one with length 31 ends 33 bytes on.
    const size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                          static_cast<unsigned char>(jpeg[at + 3]);
    // After the start-of-scan marker comes entropy-coded data, which has no length fields to walk
    // by. The rest is copied unchanged.
    if (marker == 0xDA) break;
    if (marker != 0xC4) out += jpeg.substr(at, 2 + length);
    at += 2 + length;
  }
  return out + jpeg.substr(at);
}

// cv::imdecode's image of `bytes` flipped as readImage() flips, or empty.
cv::Mat openCv(const Bytes& bytes, int flags) {
  // The matrix is a header over the string's own bytes, not a copy. The const_cast serves its
  // constructor; imdecode() just reads them.
  cv::Mat image =
      cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1,
                           const_cast<char*>(bytes.data())),
                   flags);
  // cv::flip() throws on an empty matrix, so a failed decode is passed on as it is. Code 0 turns
  // the image upside down.
  if (!image.empty()) cv::flip(image, image, 0);
  return image;
}

// Returns an empty string when the images match and the difference in words otherwise, so that a
// check against "" prints the reason when it fails.
std::string sameImage(const cv::Mat& ours, const cv::Mat& theirs) {
  if (ours.empty() != theirs.empty()) {
    return ours.empty() ? "ours is empty, OpenCV's is not"
                        : "OpenCV's is empty, ours is not";
  }
  // Two empty images count as the same: both decoders refused the file.
  if (ours.empty()) return {};
  // Size and type must be settled first, as cv::norm() throws when they differ.
  if (ours.size() != theirs.size() || ours.type() != theirs.type()) {
    return "ours is " + std::to_string(ours.cols) + "x" +
           std::to_string(ours.rows) + " type " + std::to_string(ours.type()) +
           ", OpenCV's " + std::to_string(theirs.cols) + "x" +
           std::to_string(theirs.rows) + " type " +
           std::to_string(theirs.type());
  }
  // The maximum norm is the largest difference of any single channel value, so 0 means that each
  // one matches.
  const double most = cv::norm(ours, theirs, cv::NORM_INF);
  return most == 0 ? std::string()
                   : "pixels differ by up to " + std::to_string(most);
}

// Fixture that holds one encoded image at a time. compare() stores it, and compareWithAlpha() and
// direct reads of `sequence_` then work on that same image. JPEG tests set `width_` and `height_`
// before compare(), which derives the preview sizes from them.
class CodecDecodeTest : public ::testing::Test {
 protected:
  // Writes `bytes` as the sequence's only image.
  void use(const Bytes& bytes) { sequence_ = oneImageSequence(dir_, bytes); }

  // Compares readImage() and the reduced readPreview()s of `bytes` with
  // cv::imdecode; returns the codecs' messages of the full decode.  Nothing
  // may reach standard error meanwhile.
  std::string compare(const std::string& name, const Bytes& bytes) {
    use(bytes);
    std::string problem, warnings;
    ::testing::internal::CaptureStderr();
    const cv::Mat full = sequence_.readImage(0, 0, problem, &warnings);
    std::vector<tbkImageSequence::Preview> previews;
    std::vector<std::string> previewWarnings;
    const int smaller = std::min(width_, height_);
    // The last two are the smaller side of a 1/4 and a 1/2 decode, rounded up: a side of 61 asks
    // for 1, 16 and 31. With the default size of 1 x 1, all three ask for 1.
    for (int minSide : {1, (smaller + 3) / 4, (smaller + 1) / 2}) {
      std::string previewProblem, said;
      previews.push_back(
          sequence_.readPreview(0, 0, minSide, previewProblem, &said));
      previewWarnings.push_back(said);
    }
    // The capture ends before openCv() is called, so anything OpenCV's own decoders print about a
    // damaged file is not counted against ours.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << name;
    EXPECT_EQ(sameImage(full, openCv(bytes, cv::IMREAD_COLOR)), "") << name;
    // An image and a problem exclude each other: the problem is set exactly when nothing was
    // decoded.
    EXPECT_EQ(full.empty(), !problem.empty()) << name;
    for (const tbkImageSequence::Preview& p : previews) {
      // The scale is taken from the preview rather than assumed from `minSide`. Reduced previews
      // are compared in grey, unreduced ones in colour.
      const int flags = p.scale == 8   ? cv::IMREAD_REDUCED_GRAYSCALE_8
                        : p.scale == 4 ? cv::IMREAD_REDUCED_GRAYSCALE_4
                        : p.scale == 2 ? cv::IMREAD_REDUCED_GRAYSCALE_2
                                       : cv::IMREAD_COLOR;
      EXPECT_EQ(sameImage(p.image, openCv(bytes, flags)), "")
          << name << " at 1/" << p.scale;
    }
    return warnings;
  }

  // Compares the whole decode with transparency of `bytes` (the image
  // compare() was last given) with readImage(): four channels exactly when
  // `transparent`, their colour readImage()'s, and the alpha of 8-bit images
  // OpenCV's unchanged decode's.
  void compareWithAlpha(const std::string& name, bool transparent) {
    std::string problem, said;
    const cv::Mat colour = sequence_.readImage(0);
    const cv::Mat image =
        sequence_.readPreview(0, 0, 0, problem, &said, true).image;
    // A fatal check, because the conversion below needs four channels. It leaves just this
    // function, and the calling test goes on with its next case.
    ASSERT_EQ(image.channels(), transparent ? 4 : 3) << name;
    if (!transparent) {
      EXPECT_EQ(sameImage(image, colour), "") << name;
      return;
    }
    cv::Mat bgr, alpha;
    cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    cv::extractChannel(image, alpha, 3);
    EXPECT_EQ(sameImage(bgr, colour), "") << name;
    const cv::Mat unchanged =
        openCv(readFile(dir_.path("image")), cv::IMREAD_UNCHANGED);
    // Other types are passed over: a 16-bit image, for example, comes back unchanged with 16-bit
    // channels, which cannot be compared directly with an 8-bit alpha.
    if (unchanged.type() == CV_8UC4) {
      cv::Mat theirs;
      cv::extractChannel(unchanged, theirs, 3);
      EXPECT_EQ(sameImage(alpha, theirs), "") << name;
    }
  }

  // Declared before `sequence_`, so it is destroyed after it and the folder outlasts the sequence
  // that reads from it.
  ScratchDir dir_;
  tbkImageSequence sequence_;
  int width_ = 1, height_ = 1;
};

TEST_F(CodecDecodeTest, PngOfEveryKindAsOpenCvDecodesIt) {
  static const PngCase kCases[] = {
      {"gray 1", PNG_COLOR_TYPE_GRAY, 1, 13, 7, false, false, 0, false},
      {"gray 2", PNG_COLOR_TYPE_GRAY, 2, 9, 5, false, false, 0, false},
      {"gray 4", PNG_COLOR_TYPE_GRAY, 4, 17, 3, true, false, 0, false},
      {"gray 8", PNG_COLOR_TYPE_GRAY, 8, 31, 20, false, false, 0, false},
      {"gray 16", PNG_COLOR_TYPE_GRAY, 16, 11, 11, false, false, 0, false},
      {"gray 2 key", PNG_COLOR_TYPE_GRAY, 2, 10, 4, false, true, 0, false},
      {"gray 8 key", PNG_COLOR_TYPE_GRAY, 8, 12, 9, false, true, 0, false},
      {"gray alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 15, 6, false, false, 0,
       false},
      {"gray alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 7, 9, true, false, 0,
       false},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8, 33, 17, false, false, 0, false},
      {"rgb 8 interlaced", PNG_COLOR_TYPE_RGB, 8, 35, 19, true, false, 0,
       false},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, 21, 13, false, false, 0, false},
      {"rgb 8 key", PNG_COLOR_TYPE_RGB, 8, 8, 8, false, true, 0, false},
      {"rgb 16 key", PNG_COLOR_TYPE_RGB, 16, 9, 3, false, true, 0, false},
      {"rgba 8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 19, 23, false, false, 0, false},
      {"rgba 16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, 5, 5, true, false, 0,
       false},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1, 27, 4, false, false, 0, false},
      {"palette 2 alpha", PNG_COLOR_TYPE_PALETTE, 2, 6, 6, false, true, 0,
       false},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4, 14, 10, true, false, 0, false},
      {"palette 8 alpha", PNG_COLOR_TYPE_PALETTE, 8, 40, 30, false, true, 0,
       false},
      {"one pixel", PNG_COLOR_TYPE_RGB, 8, 1, 1, false, false, 0, false},
      {"one row", PNG_COLOR_TYPE_GRAY, 8, 200, 1, true, false, 0, false},
  };
  for (const PngCase& c : kCases) {
    EXPECT_EQ(compare(c.name, makePng(c)), "") << c.name;
    // Alpha comes from a tRNS chunk or from the colour type itself; the mask picks out grey with
    // alpha and RGBA.
    compareWithAlpha(
        c.name, c.transparency || (c.colorType & PNG_COLOR_MASK_ALPHA) != 0);
  }
  // EXIF orientations, in the chunk before the image data and after it.
  for (int orientation = 1; orientation <= 9; ++orientation) {
    for (bool after : {false, true}) {
      // The width runs from 8 to 16 and so differs from the height of 5, which makes a swap of the
      // sides visible in the row count. Orientation 9 lies outside EXIF's 1 to 8 and must leave
      // the image unturned.
      const PngCase c{
          "oriented", PNG_COLOR_TYPE_RGB, 8,    7 + orientation, 5, false,
          false,      orientation,        after};
      EXPECT_EQ(compare("orientation " + std::to_string(orientation) +
                            (after ? " after" : " before"),
                        makePng(c)),
                "");
      // Turned, as OpenCV turns it: 5 to 8 swap the sides.
      EXPECT_EQ(sequence_.readImage(0).rows,
                orientation >= 5 && orientation <= 8 ? c.width : c.height)
          << orientation;
    }
  }
}

TEST_F(CodecDecodeTest, JpegOfEveryKindAsOpenCvDecodesItWholeAndReduced) {
  static const JpegCase kCases[] = {
      {"colour", JCS_RGB, JCS_YCbCr, 97, 61, false, false, 0, 0, false},
      {"colour 4:4:4", JCS_RGB, JCS_YCbCr, 64, 64, false, true, 0, 0, false},
      {"progressive", JCS_RGB, JCS_YCbCr, 123, 45, true, false, 0, 0, false},
      {"restarts", JCS_RGB, JCS_YCbCr, 50, 70, false, false, 1, 0, false},
      {"stored as RGB", JCS_RGB, JCS_RGB, 40, 33, false, false, 0, 0, false},
      {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 81, 79, false, false, 0, 0, false},
      {"grey progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, 33, 65, true, false, 0,
       0, false},
      {"CMYK", JCS_CMYK, JCS_CMYK, 45, 37, false, false, 0, 0, false},
      {"YCCK", JCS_CMYK, JCS_YCCK, 38, 29, false, false, 0, 0, false},
      {"one pixel", JCS_RGB, JCS_YCbCr, 1, 1, false, false, 0, 0, false},
      {"odd sides", JCS_RGB, JCS_YCbCr, 17, 131, false, false, 0, 0, false},
      {"XMP before EXIF", JCS_RGB, JCS_YCbCr, 30, 20, false, false, 0, 6, true},
  };
  for (const JpegCase& c : kCases) {
    // Set before compare(), so that the previews are asked for at sizes that suit this image: 97 x
    // 61 gives 1, 16 and 31.
    width_ = c.width;
    height_ = c.height;
    EXPECT_EQ(compare(c.name, makeJpeg(c)), "") << c.name;
  }
  for (int orientation = 1; orientation <= 9; ++orientation) {
    const JpegCase c{"oriented", JCS_RGB, JCS_YCbCr, 41,          26,
                     false,      false,   0,         orientation, false};
    width_ = c.width;
    height_ = c.height;
    EXPECT_EQ(
        compare("orientation " + std::to_string(orientation), makeJpeg(c)), "");
    EXPECT_EQ(sequence_.readImage(0).rows,
              orientation >= 5 && orientation <= 8 ? c.width : c.height)
        << orientation;
  }
  const JpegCase plain{"plain", JCS_RGB, JCS_YCbCr, 72, 56,
                       false,   false,   0,         0,  false};
  width_ = plain.width;
  height_ = plain.height;
  // With no tables in the file, the decoder has to supply them itself, and must do so without a
  // message.
  EXPECT_EQ(compare("Motion JPEG", withoutHuffmanTables(makeJpeg(plain))), "");
}

// Damaged files decode (or fail) as with OpenCV, and what the codec said
// comes back with the image: a truncated JPEG is delivered, its missing
// rows repeating the last decoded one as OpenCV's, with a message.
TEST_F(CodecDecodeTest, DamagedFilesDecodeAsWithOpenCvAndSayWhy) {
  const JpegCase colour{"colour", JCS_RGB, JCS_YCbCr, 96, 80,
                        false,    false,   0,         0,  false};
  const JpegCase progressive{"progressive", JCS_RGB, JCS_YCbCr, 96, 80,
                             true,          false,   0,         0,  false};
  const Bytes jpeg = makeJpeg(colour);
  const Bytes progressiveJpeg = makeJpeg(progressive);
  // The cut falls in the scan data, so the headers are whole and the first rows can still be
  // decoded.
  const Bytes cut = jpeg.substr(0, jpeg.size() * 2 / 3);
  Bytes sevenBits = jpeg;
  // In the baseline frame header the marker and the length take two bytes each, so the sample
  // precision is at offset 4. It is 8 in the file as written.
  sevenBits[sevenBits.find("\xFF\xC0") + 4] = 7;
  const PngCase rgb{"rgb", PNG_COLOR_TYPE_RGB, 8, 30, 20, false, false, 0,
                    false};
  const Bytes png = makePng(rgb);
  Bytes badCrc = png;
  badCrc.insert(findChunk(png, "IDAT"),
                pngChunk("tEXt", std::string("Title\0x", 7)));
  // The bit is flipped after pngChunk() has computed the CRC, so chunk and CRC disagree. The
  // length is untouched, and the chunks behind it are still found.
  badCrc[findChunk(badCrc, "tEXt") + 12] ^= 0x20;  // the CRC's first byte
  Bytes badProfile = png;
  // The data is a profile name, its NUL and the compression method 0, followed by text that cannot
  // be inflated. The CRC is right, so the complaint is about the profile itself.
  badProfile.insert(findChunk(png, "IDAT"),
                    pngChunk("iCCP", std::string("icc\0\0", 5) + "not zlib"));
  static const struct {
    const char* name;
    Bytes bytes;
    bool decoded;
    const char* said;  // part of the messages
  } kCases[] = {
      {"truncated JPEG", cut, true, "libjpeg: the data ends before the image"},
      {"truncated JPEG with an end", cut + "\xFF\xD9", true,
       "libjpeg warning: Corrupt JPEG data: premature end of data segment"},
      {"truncated progressive JPEG",
       progressiveJpeg.substr(0, progressiveJpeg.size() / 2), false,
       "libjpeg: the data ends before the image does"},
      {"JPEG header only", jpeg.substr(0, 40), false,
       "libjpeg: the data ends before the image does"},
      {"JPEG of 7-bit samples", sevenBits, false,
       "libjpeg error: Unsupported JPEG data precision 7"},
      {"PNG with a bad CRC", badCrc, true, "libpng warning: tEXt: CRC error"},
      {"PNG with a bad profile", badProfile, true, "libpng warning: iCCP: "},
      {"truncated PNG", png.substr(0, png.size() - 30), false,
       "libpng error: PNG input buffer is incomplete"},
      {"PNG without its end", png.substr(0, png.size() - 12), false,
       "libpng error: "},
  };
  for (const auto& c : kCases) {
    // The size of the JPEGs, used for the PNG cases as well: the previews are asked for at 1, 20
    // and 40.
    width_ = 96;
    height_ = 80;
    const std::string said = compare(c.name, c.bytes);
    // A part of the text is enough, as other messages may stand around it.
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    std::string problem;
    EXPECT_EQ(sequence_.readImage(0, 0, problem).empty(), !c.decoded) << c.name;
  }
  // Intact files draw no message.
  EXPECT_EQ(compare("intact JPEG", jpeg), "");
  EXPECT_EQ(compare("intact PNG", png), "");
}

}  // namespace

}  // namespace tobrik

namespace tobrik {
namespace {

// readImageBlocks() takes a callback with a context pointer. This test checks the blocks and
// images alone, so the callback drops what it is given.
void feedNothing(void*, const void*, size_t) {}

// A JPEG read through its coefficients gives the block means of its whole
// decode (the simple model: decode, grey, mean of each 8x8 block), within
// the rounding of the whole decode's pixels, in its orientation, and they
// are the pixels of libjpeg's 1/8 decode; what the
// coefficients cannot give alone is decoded whole, as readImage() decodes.
TEST_F(CodecDecodeTest, JpegBlocksAreTheBlockMeansOfTheWholeDecode) {
  // `throughCoefficients` says which result is expected of an uncut file: block means and no
  // image, or the whole image and no means.
  static const struct {
    JpegCase jpeg;
    bool throughCoefficients;
  } kCases[] = {
      {{"colour", JCS_RGB, JCS_YCbCr, 197, 161, false, false, 0, 0, false},
       true},
      {{"4:4:4", JCS_RGB, JCS_YCbCr, 128, 64, false, true, 0, 0, false}, true},
      {{"progressive", JCS_RGB, JCS_YCbCr, 123, 85, true, false, 0, 0, false},
       true},
      {{"restarts", JCS_RGB, JCS_YCbCr, 90, 70, false, false, 1, 0, false},
       true},
      {{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE, 81, 79, false, false, 0, 0,
        false},
       true},
      {{"grey progressive", JCS_GRAYSCALE, JCS_GRAYSCALE, 93, 65, true, false,
        0, 0, false},
       true},
      {{"turned 90", JCS_RGB, JCS_YCbCr, 96, 80, false, false, 0, 6, false},
       true},
      {{"turned 180", JCS_RGB, JCS_YCbCr, 96, 80, false, false, 0, 3, true},
       true},
      {{"mirrored", JCS_RGB, JCS_YCbCr, 96, 80, false, false, 0, 2, false},
       true},
      {{"Motion JPEG", JCS_RGB, JCS_YCbCr, 112, 72, false, false, 0, 0, false},
       true},
      {{"too few blocks", JCS_RGB, JCS_YCbCr, 64, 200, false, false, 0, 0,
        false},
       false},
      {{"stored as RGB", JCS_RGB, JCS_RGB, 140, 133, false, false, 0, 0, false},
       false},
      {{"CMYK", JCS_CMYK, JCS_CMYK, 145, 137, false, false, 0, 0, false},
       false},
      {{"YCCK", JCS_CMYK, JCS_YCCK, 138, 129, false, false, 0, 0, false},
       false},
  };
  for (const auto& c : kCases) {
    // A Motion JPEG frame (no Huffman tables) reads as its full file.
    const bool motion = std::string(c.jpeg.name) == "Motion JPEG";
    const Bytes jpeg =
        motion ? withoutHuffmanTables(makeJpeg(c.jpeg)) : makeJpeg(c.jpeg);
    // Each file is also read with its last quarter missing, which must lead to the whole decode
    // even where the full file goes through its coefficients.
    for (const bool cut : {false, true}) {
      const std::string what =
          std::string(c.jpeg.name) + (cut ? ", cut short" : "");
      use(cut ? jpeg.substr(0, jpeg.size() * 3 / 4) : jpeg);
      std::string problem, warnings, wholeProblem, wholeWarnings;
      ::testing::internal::CaptureStderr();
      // The 9 and 8 are the least columns and rows of blocks. 128 x 64 has 16 by 8 and passes,
      // while 64 x 200 has 8 columns and is decoded whole.
      const ImageBlocks read = readImageBlocks(
          sequence_, 0, 0, 9, 8, feedNothing, nullptr, problem, warnings);
      const cv::Mat whole =
          sequence_.readImage(0, 0, wholeProblem, &wholeWarnings);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
      EXPECT_EQ(problem, wholeProblem) << what;
      // A cut file may be beyond both readers. The problems were compared above, so what is left
      // to check is that neither an image nor means came back.
      if (whole.empty()) {
        EXPECT_TRUE(read.image.empty() && read.means.empty()) << what;
        continue;
      }
      EXPECT_EQ(read.width, whole.cols) << what;
      EXPECT_EQ(read.height, whole.rows) << what;
      // Data that ends early is left to the whole decode, which repeats
      // the last row it had.
      if (!c.throughCoefficients || cut) {
        EXPECT_TRUE(read.means.empty()) << what;
        EXPECT_EQ(sameImage(read.image, whole), "") << what;
        EXPECT_EQ(warnings, wholeWarnings) << what;
        continue;
      }
      ASSERT_FALSE(read.means.empty()) << what;
      EXPECT_TRUE(read.image.empty()) << what;
      EXPECT_EQ(warnings, "") << what;
      // The means are libjpeg's 1/8 decode, to the level.
      cv::Mat levels;
      // The means have fractions. convertTo() rounds them to the nearest level, which gives the
      // 8-bit type sameImage() needs for an exact comparison.
      read.means.convertTo(levels, CV_8U);
      EXPECT_EQ(sameImage(levels, openCv(jpeg, cv::IMREAD_REDUCED_GRAYSCALE_8)),
                "")
          << what;
      cv::Mat grey = whole;
      if (whole.channels() == 3) cv::cvtColor(whole, grey, cv::COLOR_BGR2GRAY);
      const cv::Mat model = blockMeans(grey);
      // Fatal, because the rectangle below is derived from the model's size and must fit both
      // matrices.
      ASSERT_EQ(read.means.size(), model.size()) << what;
      // The last row and column of blocks, when partial, hold the encoder's
      // padding besides the pixels.
      const int rows = model.rows - (whole.rows % 8 != 0 ? 1 : 0);
      // For 197 x 161 the model has 25 columns and 21 rows, and 24 and 20 remain. The turned and
      // mirrored cases measure 96 x 80, multiples of 8, so they have no partial blocks that could
      // end up at another edge.
      const int cols = model.cols - (whole.cols % 8 != 0 ? 1 : 0);
      const int top = model.rows - rows;  // bottom-up: partial rows first
      // Starts at row `top`, which is 1 when the height leaves a partial row and 0 otherwise. The
      // partial column is the last one, so the columns start at 0.
      const cv::Rect full(0, top, cols, rows);
      const double most = cv::norm(read.means(full), model(full), cv::NORM_INF);
      // The L1 norm sums the absolute differences, so dividing by the number of blocks compared,
      // 24 * 20 = 480 for 197 x 161, gives the average per block.
      const double mean = cv::norm(read.means(full), model(full), cv::NORM_L1) /
                          static_cast<double>(rows * cols);
      // A single block may be off by a whole level through rounding. The tighter bound on the
      // average catches a small shift across the image that this one would let pass.
      EXPECT_LE(most, 1.0) << what;
      EXPECT_LE(mean, 0.35) << what;
    }
  }
}

}  // namespace
}  // namespace tobrik
