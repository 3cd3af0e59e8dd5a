// The image size read from a JPEG's header before anything is decoded, for
// the -maxPixels refusal, against libjpeg's own reading of the same bytes:
// whatever libjpeg skips on its way to the frame (stray bytes before a
// marker, fill bytes, a stuffed zero, an empty comment), the header reader
// must skip too, or a file declaring an enormous image is decoded after all.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "io/imageHeader.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {
namespace {

using Bytes = std::string;

struct LibjpegHeader {
  bool read = false;
  int width = 0, height = 0;
};

struct ErrorJump {
  jpeg_error_mgr errors;
  std::jmp_buf jump;
};

void jumpOut(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

void quiet(j_common_ptr) {}

// What libjpeg's jpeg_read_header() makes of `bytes`.  Holds nothing with
// a destructor across the jump.
LibjpegHeader libjpegHeader(const Bytes& bytes) {
  jpeg_decompress_struct cinfo;
  ErrorJump errors;
  cinfo.err = jpeg_std_error(&errors.errors);
  errors.errors.error_exit = jumpOut;
  errors.errors.output_message = quiet;
  LibjpegHeader header;
  jpeg_create_decompress(&cinfo);
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
      header.read = true;
      header.width = static_cast<int>(cinfo.image_width);
      header.height = static_cast<int>(cinfo.image_height);
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return header;
}

ImageHeaderSize ours(const Bytes& bytes) {
  return readImageHeaderSize(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A small baseline JPEG whose frame declares `side` x `side` pixels, and the
// offsets of its markers from the second after the start of image to the
// start of scan.  (Bytes right after the start of image make the file no
// JPEG to the decoders, which know one by FF D8 FF: see the test below.)
Bytes declaringJpeg(int side, std::vector<size_t>& markers) {
  cv::Mat image(16, 16, CV_8UC3);
  cv::RNG(28).fill(image, cv::RNG::UNIFORM, 0, 256);
  std::vector<unsigned char> encoded;
  EXPECT_TRUE(cv::imencode(".jpg", image, encoded));
  Bytes jpeg(encoded.begin(), encoded.end());
  markers.clear();
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (at > 2) markers.push_back(at);
    if (marker == 0xDA) break;
    if (marker == 0xC0) {
      for (size_t b : {at + 5, at + 7}) {
        jpeg[b] = static_cast<char>(side >> 8);
        jpeg[b + 1] = static_cast<char>(side & 0xFF);
      }
    }
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return jpeg;
}

TEST(ImageHeaderTest, JpegSizeIsLibjpegsWhateverItSkipsBeforeAMarker) {
  std::vector<size_t> markers;
  const Bytes jpeg = declaringJpeg(15000, markers);
  ASSERT_GE(markers.size(), 4u);  // DQT, SOF, DHT... SOS
  static const Bytes kJunk[] = {
      Bytes("\x00", 1),
      Bytes("\x42"),
      Bytes("\x17\x42\x99"),
      Bytes("\xFF"),
      Bytes("\xFF\xFF\xFF"),
      Bytes("\xFF\x00", 2),
      Bytes("\x00\xFF\x00\x33", 4),
      Bytes("\xFF\xFE\x00\x00", 4),  // a comment of length 0
      Bytes("\xFF\xFE\x00\x01", 4),  // and of length 1
      Bytes("\xFF\x01\xFF\xD3", 4),  // markers without a length
  };
  for (size_t at : markers) {
    for (const Bytes& junk : kJunk) {
      Bytes changed = jpeg;
      changed.insert(at, junk);
      const std::string what = "junk of " + std::to_string(junk.size()) +
                               " bytes at " + std::to_string(at);
      const LibjpegHeader theirs = libjpegHeader(changed);
      ASSERT_TRUE(theirs.read) << what;
      EXPECT_EQ(theirs.width, 15000) << what;
      const ImageHeaderSize size = ours(changed);
      EXPECT_TRUE(size.known) << what;
      EXPECT_EQ(size.width, theirs.width) << what;
      EXPECT_EQ(size.height, theirs.height) << what;
    }
  }
  // Random bytes before random markers: wherever libjpeg finds a frame, the
  // reader finds the same.
  std::mt19937 random(28);
  int read = 0;
  for (int round = 0; round < 500; ++round) {
    Bytes changed = jpeg;
    for (int k = 0, count = 1 + static_cast<int>(random() % 3); k < count;
         ++k) {
      const size_t at = markers[random() % markers.size()];
      Bytes junk(1 + random() % 4, '\0');
      for (char& c : junk) c = static_cast<char>(random() % 256);
      changed.insert(at, junk);
      for (size_t& m : markers) m += m >= at ? junk.size() : 0;
    }
    const LibjpegHeader theirs = libjpegHeader(changed);
    if (!theirs.read) continue;
    ++read;
    const ImageHeaderSize size = ours(changed);
    EXPECT_TRUE(size.known && size.width == theirs.width &&
                size.height == theirs.height)
        << "round " << round << " "
        << ": libjpeg reads " << theirs.width << "x" << theirs.height;
    declaringJpeg(15000, markers);  // the offsets of the unchanged file
  }
  EXPECT_GT(read, 250);
}

// The whole way, through the sequence's decode: one stray byte before the
// frame no longer lets a 15000 x 15000 declaration past the limit, and one
// right after the start of image makes a file that no decoder takes.
TEST(ImageHeaderTest, StrayBytesNeverDecodeAFilePastTheLimit) {
  std::vector<size_t> markers;
  const Bytes jpeg = declaringJpeg(15000, markers);
  size_t frame = 0;
  for (size_t at : markers) {
    if (static_cast<unsigned char>(jpeg[at + 1]) == 0xC0) frame = at;
  }
  ASSERT_GT(frame, 0u);
  static const struct {
    size_t at;
    const char* problem;
  } cases[] = {
      {frame, "declares 15000 x 15000 pixels, more than the 100000000 allowed"},
      {2, "unknown format or damaged data"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    Bytes changed = jpeg;
    changed.insert(c.at, "\x42");
    writeFile(dir.path("huge.jpg"), changed);
    tbkImageSequence sequence;
    sequence.setDirectory(dir.path() + "/");
    sequence.appendName("huge.jpg");
    std::string problem;
    EXPECT_TRUE(sequence.readImage(0, 100000000, problem).empty()) << c.at;
    EXPECT_EQ(problem, c.problem) << c.at;
  }
}

}  // namespace
}  // namespace tobrik
