#include "imageFingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

#include "tbkImageSequence.h"
#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

TEST(ImageFingerprintTest, DifferenceHashGoldenValues) {
  cv::Mat rising(16, 18, CV_8UC3), falling(16, 18, CV_8UC3);
  for (int x = 0; x < 18; ++x) {
    rising.col(x).setTo(cv::Scalar(x * 10, x * 10, x * 10));
    falling.col(x).setTo(cv::Scalar(250 - x * 10, 250 - x * 10, 250 - x * 10));
  }
  cv::Mat flat(40, 30, CV_8UC3, cv::Scalar(7, 80, 200));
  // Only green rises, left to right: grey follows it.
  cv::Mat green(8, 9, CV_8UC3, cv::Scalar(50, 0, 50));
  for (int x = 0; x < 9; ++x) green.col(x).setTo(cv::Scalar(50, x * 20, 50));
  static const struct {
    const char* what;
    cv::Mat image;
    uint64_t hash;
  } cases[] = {
      {"rising, 18x16 colour", rising, ~uint64_t{0}},
      {"falling, 18x16 colour", falling, 0},
      {"flat", flat, 0},
      {"green rising", green, ~uint64_t{0}},
      {"bit order", imageWithHash(0x0123456789ABCDEFu), 0x0123456789ABCDEFu},
      {"one bit", imageWithHash(uint64_t{1} << 63), uint64_t{1} << 63},
      {"empty", cv::Mat(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(differenceHash(c.image), c.hash) << c.what;
  }
}

TEST(ImageFingerprintTest, PixelHashSeesPixelsAndShapeNotStride) {
  cv::Mat big(20, 20, CV_8UC3);
  cv::randu(big, 0, 256);
  cv::Mat window = big(cv::Rect(3, 4, 8, 6));  // strided
  cv::Mat copy = window.clone();               // continuous
  EXPECT_EQ(pixelHash(window), pixelHash(copy));
  cv::Mat changed = copy.clone();
  changed.at<cv::Vec3b>(5, 7)[2] ^= 1;
  EXPECT_NE(pixelHash(changed), pixelHash(copy));
  // The same bytes in another shape are another image.
  cv::Mat flat = copy.reshape(3, 3);
  ASSERT_EQ(flat.total() * flat.elemSize(), copy.total() * copy.elemSize());
  EXPECT_NE(pixelHash(flat), pixelHash(copy));
}

// Far more images per thread than a thread ever decoded in one go, among
// them files that are no images or too large: every image gets its own
// fingerprint or reason, as decoding one after the other on one thread finds.
TEST(ImageFingerprintTest, SequenceGivesEveryImageItsOwnFingerprint) {
  ScratchDir dir;
  tbkImageSequence sequence;
  constexpr size_t kImages = 300;
  constexpr int64_t kMaxPixels = 20 * 20;
  for (size_t i = 0; i < kImages; ++i) {
    const std::string name = std::to_string(i) + ".png";
    if (i == 70) {
      writeFile(dir.path(name), "not an image");
    } else if (i != 150) {  // 150 is missing
      const int size = i == 230 ? 21 : 12;
      ASSERT_TRUE(cv::imwrite(dir.path(name), texturedImage(i, size)));
    }
    sequence.appendName(name);
  }
  sequence.setDirectory(dir.path("") + "/");
  std::atomic<size_t> done{0};
  const std::vector<ImageFingerprint> prints =
      fingerprintSequence(sequence, 2, &done, kMaxPixels);
  EXPECT_EQ(done, kImages);
  ASSERT_EQ(prints.size(), kImages);

  tbkImageSequence oneByOne(sequence);
  std::set<uint64_t> exact;
  for (size_t i = 0; i < kImages; ++i) {
    std::string problem;
    const cv::Mat* image = oneByOne.fetchImage(i, kMaxPixels, problem);
    EXPECT_EQ(prints[i].problem, problem) << i;
    ASSERT_EQ(prints[i].decoded, image != nullptr) << i << ": " << problem;
    if (image == nullptr) continue;
    EXPECT_EQ(prints[i].exact, pixelHash(*image)) << i;
    EXPECT_EQ(prints[i].difference, differenceHash(*image)) << i;
    exact.insert(prints[i].exact);
  }
  // Else an image given another's fingerprint could go unseen.
  EXPECT_EQ(exact.size(), kImages - 3) << "the pictures are not all different";
  EXPECT_EQ(prints[230].problem,
            "declares 21 x 21 pixels, more than the 400 allowed");
}

}  // namespace

}  // namespace tobrik
