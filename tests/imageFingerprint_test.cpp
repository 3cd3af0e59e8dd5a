#include "duplicates/imageFingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "testSupport.h"
#include "texturedImage.h"
#include "tobrik/tbkImageSequence.h"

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

// Returns `stored` (rows bottom-up, as the image fetch delivers) as the
// fetch would deliver the picture turned into orientation `code`.
// Each quarter turn clockwise is the transpose mirrored left-right.
cv::Mat oriented(const cv::Mat& stored, int code) {
  cv::Mat picture;
  cv::flip(stored, picture, code >= 4 ? -1 : 0);  // upright, mirrored
  for (int quarter = 0; quarter < code % 4; ++quarter) {
    cv::transpose(picture, picture);
    cv::flip(picture, picture, 1);
  }
  cv::flip(picture, picture, 0);
  return picture;
}

// The oriented hashes are those of the picture turned and mirrored whole,
// where the grids' cells are whole blocks of 8x8 block means (sides that 72
// divides in blocks): also for cells that tie, as in flat bands, where the
// bits are no permutation of the upright ones.  On other sides a hash may
// lie a few bits off (the partial blocks fall on the other side once
// turned: a smooth picture's near ties go either way); small images hash
// their grey without blocks.
TEST(ImageFingerprintTest, OrientedHashesAreThoseOfTheTurnedPicture) {
  cv::Mat bands(576, 1152, CV_8UC3, cv::Scalar::all(90));
  bands(cv::Rect(0, 0, 384, 576)).setTo(cv::Scalar::all(200));
  bands(cv::Rect(512, 192, 256, 128)).setTo(cv::Scalar(0, 40, 250));
  cv::Mat icon(576, 576, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  cv::circle(icon, cv::Point(160, 240), 120, cv::Scalar(200, 100, 0, 255), -1);
  const auto textured = [](uint64_t seed, int width, int height) {
    cv::Mat m;
    cv::resize(texturedImage(seed, 64), m, cv::Size(width, height));
    return m;
  };
  static const struct {
    const char* what;
    cv::Mat image;
    int most;  // bits any orientation may lie off
  } cases[] = {
      {"textured 1152 x 576", textured(11, 1152, 576), 0},
      {"flat bands that tie", bands, 0},
      {"transparent icon", icon, 0},
      {"odd sides", textured(12, 1001, 667), 6},
      {"small, grey without blocks", textured(13, 45, 40), 3},
  };
  for (const auto& c : cases) {
    const OrientedHashes hashes = orientedHashes(c.image);
    EXPECT_EQ(hashes[0], differenceHash(c.image)) << c.what;
    for (int code = 0; code < kOrientations; ++code) {
      const uint64_t whole = differenceHash(oriented(c.image, code));
      EXPECT_LE(__builtin_popcountll(whole ^ hashes[code]), c.most)
          << c.what << ", " << orientationName(static_cast<Orientation>(code));
      // The pair's orientation read the other way round undoes it.
      const int back =
          static_cast<int>(inverseOf(static_cast<Orientation>(code)));
      EXPECT_EQ(oriented(oriented(c.image, code), back).size(), c.image.size());
      EXPECT_EQ(cv::norm(oriented(oriented(c.image, code), back), c.image,
                         cv::NORM_INF),
                0)
          << code;
    }
  }
}

// Blurred colour noise, `width` x `height`: a strip with detail along it.
cv::Mat noiseStrip(uint64_t seed, int width, int height) {
  cv::RNG random(seed);
  cv::Mat image(height, width, CV_8UC3);
  random.fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
  return image;
}

// Pictures narrower than 9 or lower than 8 pixels (9 and 8 for a quarter
// turn) are stretched to the grid by whole pixels, which commutes with
// mirroring and turning, and those under 9 pixels wide or high are hashed
// turned: every orientation's hash is the turned picture's own, bit for bit,
// one side or both too short.
TEST(ImageFingerprintTest, ThinPicturesTurnWithTheirHashes) {
  static const cv::Size kSizes[] = {
      {300, 1}, {1, 300}, {64, 6}, {6, 64}, {120, 5}, {200, 7}, {7, 200},
      {40, 8},  {8, 40},  {9, 33}, {33, 9}, {2, 2},   {3, 5},   {1, 1},
      {8, 8},   {9, 8},   {8, 9},  {5, 90}, {1, 9},   {9, 1},   {17, 4}};
  // Twenty pictures of each size: a few of them have cells that differ by
  // half a level exactly, where the order of a sum would decide the bit.
  uint64_t seed = 40;
  for (int k = 0; k < 20 * static_cast<int>(std::size(kSizes)); ++k) {
    const cv::Size size = kSizes[k % std::size(kSizes)];
    const cv::Mat strip = noiseStrip(++seed, size.width, size.height);
    const OrientedHashes hashes = orientedHashes(strip);
    EXPECT_EQ(hashes[0], differenceHash(strip));
    int most = 0;  // a picture one pixel wide rises only once turned
    for (const uint64_t hash : hashes) {
      most = std::max(most, __builtin_popcountll(hash));
    }
    if (size.area() >= 16) {
      EXPECT_GE(most, 8) << size << ": no detail";
    }
    for (int code = 0; code < kOrientations; ++code) {
      EXPECT_EQ(differenceHash(oriented(strip, code)), hashes[code])
          << size << ", " << orientationName(static_cast<Orientation>(code));
    }
  }
}

// Pictures at least as large as the grid keep the grid INTER_AREA makes of
// them directly, bit for bit: the plain hash from 9 x 8 pixels on, the
// quarter turns' from 9 x 9 on.
TEST(ImageFingerprintTest, PicturesOfTheGridsSizeKeepTheirGrids) {
  const auto direct = [](const cv::Mat& source, cv::Size size) {
    cv::Mat small;
    cv::resize(source, small, size, 0, 0, cv::INTER_AREA);
    return small;
  };
  int compared = 0;
  for (int width = 9; width <= 48; ++width) {
    for (int height = 8; height <= 44; height += 1 + height / 16) {
      const cv::Mat source =
          hashSource(noiseStrip(width * 100 + height, width, height));
      const cv::Size wide(9, 8), tall(8, 9);
      ASSERT_EQ(
          cv::norm(hashGrid(source, wide), direct(source, wide), cv::NORM_INF),
          0)
          << width << " x " << height;
      if (height >= 9) {
        ASSERT_EQ(cv::norm(hashGrid(source, tall), direct(source, tall),
                           cv::NORM_INF),
                  0)
            << width << " x " << height;
      }
      ++compared;
    }
  }
  // Block means of a large picture, with partial blocks.
  const cv::Mat large = hashSource(noiseStrip(7, 1203, 1011));
  for (const cv::Size size : {cv::Size(9, 8), cv::Size(8, 9)}) {
    EXPECT_EQ(
        cv::norm(hashGrid(large, size), direct(large, size), cv::NORM_INF), 0);
  }
  EXPECT_GT(compared, 500);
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

// Crop hashes go to pictures of 65 x 57 pixels or more only, whether hashed
// from their pixels or from block means: a small icon's few pixels cut down
// look like many other icons.  The rest have none, and search none.
TEST(ImageFingerprintTest, OnlyPicturesFrom65By57HaveCropHashes) {
  static const struct {
    int width, height;
    bool cropped;
  } kCases[] = {
      {16, 16, false}, {48, 48, false},  {64, 64, false},
      {64, 57, false}, {65, 56, false},  {65, 57, true},
      {96, 64, true},  {300, 200, true}, {1008, 1008, true},
  };
  ScratchDir dir;
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path("") + "/");
  for (const auto& c : kCases) {
    const std::string name =
        std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    const cv::Mat picture =
        texturedImage(c.width * 7 + c.height, std::max(c.width, c.height));
    ASSERT_TRUE(cv::imwrite(dir.path(name),
                            picture(cv::Rect(0, 0, c.width, c.height))));
    sequence.appendName(name);
  }
  const std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, 2);
  for (size_t i = 0; i < prints.size(); ++i) {
    const std::string at(sequence.nameView(i));
    ASSERT_TRUE(prints[i].decoded) << at;
    EXPECT_EQ(prints[i].croppedKnown, kCases[i].cropped) << at;
    if (!kCases[i].cropped) {
      EXPECT_EQ(prints[i].cropped, CropHashes{}) << at;
    }
  }
}

}  // namespace

}  // namespace tobrik
