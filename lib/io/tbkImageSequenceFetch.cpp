// Image access.  Kept in its own file: it and the PNG and JPEG decoding it
// calls (codecDecode.cpp) are the library's only use of image codecs, so a
// program that never fetches an image links (and loads at start-up) none of
// them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ flags only

#include "base/regularFile.h"
#include "io/codecDecode.h"
#include "io/imageBlocks.h"
#include "io/imageHeader.h"
#include "io/openCvCodecs.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {
namespace {

constexpr const char* kOutOfMemory = "out of memory";

// The bytes of the file being decoded, one buffer per image.  A buffer
// kept per thread from image to image measured the same (the allocator
// hands the same block back), and a thread-local one with a destructor has
// glibc register that destructor in every new thread, which aborts the
// process where memory is short.
class ReadBuffer {
 public:
  unsigned char* data() { return data_.get(); }

  // Makes room for `bytes`, keeping the first `kept`; throws std::bad_alloc.
  void reserve(size_t bytes, size_t kept) {
    if (bytes <= capacity_) return;
    // Left uninitialised: the read fills what is used.
    std::unique_ptr<unsigned char[]> grown(new unsigned char[bytes]);
    if (kept > 0) std::memcpy(grown.get(), data_.get(), kept);
    data_ = std::move(grown);
    capacity_ = bytes;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t capacity_ = 0;
};

// The reduction, 1 (none), 2, 4 or 8, that a JPEG of `size` is decoded at
// for a preview whose smaller side is at least `minSide`.  Only JPEG: its
// decoder reduces in the DCT domain and so skips most of the work, where
// every other decoder of OpenCV decodes whole and then resizes.
int previewScale(const unsigned char* bytes, size_t length,
                 const ImageHeaderSize& size, int minSide) {
  const bool jpeg =
      length >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  if (!jpeg || !size.known || minSide < 1) return 1;
  const int64_t smaller = std::min(size.width, size.height);
  for (int scale : {8, 4, 2}) {
    // libjpeg rounds a scaled side up.
    if ((smaller + scale - 1) / scale >= minSide) return scale;
  }
  return 1;
}

// Reads the file at `path` whole into `buffer` and its
// header's size into `declared`.  Returns the bytes read; 0 with `problem`
// set for a file that cannot be read or declares more than `maxPixels`.
// Throws std::bad_alloc.
size_t readImageFile(const std::string& path, int64_t maxPixels,
                     ReadBuffer& buffer, ImageHeaderSize& declared,
                     std::string& problem) {
  size_t size = 0;
  // Read whole, so that the decoder works from memory and never opens the
  // path itself.
  const Status read = readRegularFile(
      path, DirectoryProblem::notRegular,
      [&buffer](size_t bytes, size_t kept) {
        buffer.reserve(bytes, kept);
        return reinterpret_cast<char*>(buffer.data());
      },
      size);
  if (!read) {
    problem = read.message();
    return 0;
  }
  // The decoders take the length of their input as an int.
  if (size > static_cast<size_t>(INT_MAX)) {
    problem = "larger than the 2 GB a decoder takes";
    return 0;
  }
  declared = readImageHeaderSize(buffer.data(), size);
  if (maxPixels > 0 && declared.known &&
      (declared.width > maxPixels / std::max<int64_t>(declared.height, 1) ||
       declared.width * declared.height > maxPixels)) {
    problem = "declares " + std::to_string(declared.width) + " x " +
              std::to_string(declared.height) + " pixels, more than the " +
              std::to_string(maxPixels) + " allowed";
    return 0;
  }
  if (size == 0) problem = "unknown format or damaged data";
  return size;
}

// Decodes the `size` bytes at `bytes` at 1/`scale` (a JPEG only) as
// cv::imdecode does, flipped bottom-up (`withAlpha`: transparency kept, see
// readPreview()).  Returns the image; empty with `problem` set when there is
// none.  Throws std::bad_alloc or cv::Exception.
cv::Mat decodeBytes(unsigned char* bytes, size_t size, int scale,
                    bool withAlpha, std::string& problem,
                    std::string& warnings) {
  const int flags = scale == 8   ? cv::IMREAD_REDUCED_GRAYSCALE_8
                    : scale == 4 ? cv::IMREAD_REDUCED_GRAYSCALE_4
                    : scale == 2 ? cv::IMREAD_REDUCED_GRAYSCALE_2
                                 : cv::IMREAD_COLOR;
  cv::Mat image;
  // PNG and JPEG through the codecs directly, for their messages, which
  // cv::imdecode lets them print on standard error; the pixels are the
  // same.  Everything else, and what that path leaves, through OpenCV.
  if (tobrik::decodeWithCodec(bytes, size, scale, image, warnings, withAlpha) ==
      tobrik::CodecDecode::kNotHandled) {
    // OpenCV says whether an image has transparency only by decoding it
    // unchanged: one with 8-bit alpha is taken as it comes, any other
    // decoded again as colour (the formats that reach this are rare in
    // collections with transparency, mostly PNG).
    if (withAlpha && scale == 1) {
      if (Status decoded =
              openCvDecode(bytes, size, cv::IMREAD_UNCHANGED, image);
          !decoded) {
        problem = decoded.message();
        return image;
      }
      if (image.type() != CV_8UC4) image.release();
    }
    if (image.empty()) {
      if (Status decoded = openCvDecode(bytes, size, flags, image); !decoded) {
        problem = decoded.message();
        return image;
      }
    }
  }
  if (image.empty()) {
    problem = "unknown format or damaged data";
    return image;
  }
  cv::flip(image, image, 0);
  return image;
}

// Runs `work`, turning the exceptions of a decode into `problem`.
template <typename Work>
void orProblem(std::string& problem, Work&& work) {
  // Every allocation may fail on a large image: that image is refused as
  // out of memory, and the caller goes on with the next.
  try {
    work();
  } catch (const std::bad_alloc&) {
    problem = kOutOfMemory;
  } catch (const cv::Exception& e) {
    problem = e.code == cv::Error::StsNoMem
                  ? kOutOfMemory
                  : "the decoder failed: " + std::string(e.err);
  }
}

// Reads the file at `path` into a buffer of its own and calls
// decode(bytes, size, declared) on it; a file that cannot be read, or any
// exception of the decode, sets `problem` instead.
template <typename Decode>
void decodeFileWith(const std::string& path, int64_t maxPixels,
                    std::string& problem, Decode&& decode) {
  orProblem(problem, [&] {
    ReadBuffer buffer;
    ImageHeaderSize declared;
    const size_t size =
        readImageFile(path, maxPixels, buffer, declared, problem);
    if (size > 0) decode(buffer.data(), size, declared);
  });
}

// Reads and decodes the image at `path` as readPreview() does (`minSide` 0:
// always whole, as readImage(); `withAlpha`: transparency kept); fills
// `preview`, or sets `problem`.
// `warnings` gets what the codec said about the image, delivered or not.
void decodeFile(const std::string& path, int64_t maxPixels, int minSide,
                bool withAlpha, tbkImageSequence::Preview& preview,
                std::string& problem, std::string& warnings) {
  decodeFileWith(
      path, maxPixels, problem,
      [&](unsigned char* bytes, size_t size, const ImageHeaderSize& declared) {
        const int scale = previewScale(bytes, size, declared, minSide);
        cv::Mat image =
            decodeBytes(bytes, size, scale, withAlpha, problem, warnings);
        if (image.empty()) return;
        preview.image = std::move(image);
        preview.scale = scale;
        preview.width = scale > 1 ? declared.width : preview.image.cols;
        preview.height = scale > 1 ? declared.height : preview.image.rows;
        // A reduced decode is turned as its EXIF orientation says; the
        // header's size is not.  Sides that came out the other way round
        // are those of a turned image.
        const int64_t across = (declared.width + scale - 1) / scale;
        const int64_t down = (declared.height + scale - 1) / scale;
        if (scale > 1 && across != down && preview.image.cols == down &&
            preview.image.rows == across) {
          std::swap(preview.width, preview.height);
        }
      });
}

// The number of 8x8 blocks over `pixels`, the last one maybe partial.
int64_t blocksOver(int64_t pixels) { return (pixels + 7) / 8; }

}  // namespace
}  // namespace tobrik

namespace tobrik {

ImageBlocks readImageBlocks(const tbkImageSequence& input, size_t index,
                            int64_t maxPixels, int minColumns, int minRows,
                            CoefficientFeed feed, void* state,
                            std::string& problem, std::string& warnings) {
  problem.clear();
  warnings.clear();
  ImageBlocks read;
  if (index >= input.size()) {
    problem = "no such image";
    return read;
  }
  const std::string path =
      input.getDirectory() + std::string(input.nameView(index));
  decodeFileWith(
      path, maxPixels, problem,
      [&](unsigned char* bytes, size_t size, const ImageHeaderSize& declared) {
        // The header's size is the image's before its EXIF orientation turns
        // it: either way round must give enough blocks to be worth the pass.
        const int64_t shorter =
            blocksOver(std::min(declared.width, declared.height));
        const int64_t longer =
            blocksOver(std::max(declared.width, declared.height));
        cv::Size pixels;
        if (declared.known && shorter >= std::min(minColumns, minRows) &&
            longer >= std::max(minColumns, minRows) &&
            readJpegBlocks(bytes, size, feed, state, read.means, pixels,
                           warnings) == CodecDecode::kDecoded) {
          if (read.means.cols >= minColumns && read.means.rows >= minRows) {
            cv::flip(read.means, read.means, 0);
            read.width = pixels.width;
            read.height = pixels.height;
            return;
          }
          read.means.release();
        }
        warnings.clear();
        read.image = decodeBytes(bytes, size, 1, true, problem, warnings);
        read.width = read.image.cols;
        read.height = read.image.rows;
      });
  if (!problem.empty()) read = ImageBlocks{};
  return read;
}

}  // namespace tobrik

cv::Mat tbkImageSequence::readImage(size_t index) const {
  std::string problem;
  return readImage(index, 0, problem);
}

cv::Mat tbkImageSequence::readImage(size_t index, int64_t maxPixels,
                                    std::string& problem,
                                    std::string* warnings) const {
  problem.clear();
  if (warnings != nullptr) warnings->clear();
  if (index >= size()) {
    problem = "no such image";
    return {};
  }
  Preview whole;
  std::string said;
  tobrik::decodeFile(directory_ + nameAt(index), maxPixels, 0, false, whole,
                     problem, said);
  if (warnings != nullptr) *warnings = std::move(said);
  return problem.empty() ? std::move(whole.image) : cv::Mat();
}

tbkImageSequence::Preview tbkImageSequence::readPreview(
    size_t index, int64_t maxPixels, int minSide, std::string& problem,
    std::string* warnings) const {
  return readPreview(index, maxPixels, minSide, problem, warnings, false);
}

tbkImageSequence::Preview tbkImageSequence::readPreview(
    size_t index, int64_t maxPixels, int minSide, std::string& problem,
    std::string* warnings, bool withAlpha) const {
  problem.clear();
  if (warnings != nullptr) warnings->clear();
  Preview preview;
  if (index >= size()) {
    problem = "no such image";
    return preview;
  }
  std::string said;
  tobrik::decodeFile(directory_ + nameAt(index), maxPixels, minSide, withAlpha,
                     preview, problem, said);
  if (warnings != nullptr) *warnings = std::move(said);
  if (!problem.empty()) preview = Preview{};
  return preview;
}

const cv::Mat* tbkImageSequence::fetchImage(size_t index) {
  std::string problem;
  return fetchImage(index, 0, problem);
}

const cv::Mat* tbkImageSequence::fetchImage(size_t index, int64_t maxPixels,
                                            std::string& problem,
                                            std::string* warnings) {
  // Release first: a walk over a long sequence holds one decoded image only.
  cached_.image.release();
  cached_.image = readImage(index, maxPixels, problem, warnings);
  return cached_.image.empty() ? nullptr : &cached_.image;
}
