// What the image codecs say, as the tools report it: OpenCV's size limits
// set in the environment keep PNG and JPEG with the codecs (and their
// messages off the terminal); a truncated JPEG decoded reduced names the
// image's rows, an arithmetic-coded one says that its data ends; a reduced
// decode of a turned JPEG has the turned image's size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "jpegWriter.h"
#include "testSupport.h"
#include "texturedImage.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {
namespace {

using Bytes = std::string;

// A JPEG of `image` (colour), arithmetic-coded when asked.
Bytes jpegOf(const cv::Mat& image, bool arithmetic) {
  JpegSettings settings;
  settings.arithmetic = arithmetic;
  return writeJpeg(image, settings);
}

// `jpeg` with an EXIF block after its start of image saying `orientation`.
Bytes withOrientation(const Bytes& jpeg, int orientation) {
  Bytes tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
  tiff += static_cast<char>(orientation);
  tiff += Bytes("\0\0\0\0\0\0", 6);
  const Bytes body = Bytes("Exif\0\0", 6) + tiff;
  Bytes segment("\xFF\xE1", 2);
  segment += static_cast<char>((body.size() + 2) >> 8);
  segment += static_cast<char>((body.size() + 2) & 0xFF);
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

class CodecLimitsTest : public ::testing::Test {
 protected:
  void use(const Bytes& bytes) { sequence_ = oneImageSequence(dir_, bytes); }
  ScratchDir dir_;
  tbkImageSequence sequence_;
};

TEST_F(CodecLimitsTest, OpenCvLimitsInTheEnvironmentKeepTheCodecsMessages) {
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", texturedImage(5, 40), png));
  Bytes bad(png.begin(), png.end());
  // A text chunk whose CRC is wrong: libpng warns and drops it.
  bad.insert(33, Bytes("\0\0\0\x07tEXtTitle\0xWRNG", 19));
  use(bad);
  for (const char* value : {"1073741824", "1G", "2000000"}) {
    ASSERT_EQ(::setenv("OPENCV_IO_MAX_IMAGE_PIXELS", value, 1), 0);
    std::string problem, warnings;
    ::testing::internal::CaptureStderr();
    const cv::Mat image = sequence_.readImage(0, 0, problem, &warnings);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(image.empty()) << value << ": " << problem;
    EXPECT_EQ(printed, "") << value;
    EXPECT_NE(warnings.find("libpng"), std::string::npos) << value;
  }
  ::unsetenv("OPENCV_IO_MAX_IMAGE_PIXELS");
}

TEST_F(CodecLimitsTest, TruncatedJpegsSayWhereAndThatTheDataEnds) {
  cv::Mat photo;
  cv::resize(texturedImage(9, 64), photo, cv::Size(301, 203));
  // Reduced (the smaller side 203 holds 1/2 for a 64-pixel preview): the
  // rows named are the image's, up to 202.
  const Bytes plain = jpegOf(photo, false);
  use(plain.substr(0, plain.size() / 2));
  std::string problem, warnings;
  const tbkImageSequence::Preview preview =
      sequence_.readPreview(0, 0, 64, problem, &warnings);
  ASSERT_GT(preview.scale, 1) << problem;
  EXPECT_NE(warnings.find(" to 202 repeat the one before"), std::string::npos)
      << warnings;
  // Arithmetic-coded, cut: the data ends, not "Suspension not allowed".
  const Bytes arithmetic = jpegOf(photo, true);
  use(arithmetic.substr(0, arithmetic.size() / 2));
  sequence_.readImage(0, 0, problem, &warnings);
  EXPECT_NE(warnings.find("the data ends before the image does"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("Suspension"), std::string::npos) << warnings;
}

TEST_F(CodecLimitsTest, ReducedDecodeOfATurnedJpegHasTheTurnedSize) {
  cv::Mat photo;
  cv::resize(texturedImage(10, 64), photo, cv::Size(301, 203));
  const Bytes plain = jpegOf(photo, false);
  for (int orientation : {1, 3, 6, 8}) {
    use(withOrientation(plain, orientation));
    std::string problem;
    const cv::Mat whole = sequence_.readImage(0, 0, problem);
    ASSERT_FALSE(whole.empty()) << problem;
    const tbkImageSequence::Preview preview =
        sequence_.readPreview(0, 0, 64, problem);
    ASSERT_GT(preview.scale, 1) << problem;
    EXPECT_EQ(preview.width, whole.cols) << orientation;
    EXPECT_EQ(preview.height, whole.rows) << orientation;
  }
}

}  // namespace
}  // namespace tobrik
