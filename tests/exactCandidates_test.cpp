// Exact duplicates with reduced JPEG decodes: which images share pixels must
// be what a full decode of every image says, whatever the formats and bytes,
// and the fingerprint file must give what a fresh pass gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "duplicates/fingerprintFile.h"
#include "duplicates/imageFingerprint.h"
#include "testSupport.h"
#include "texturedImage.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

std::string encoded(const std::string& ext, const cv::Mat& image,
                    int quality = 90) {
  std::vector<uchar> bytes;
  cv::imencode(ext, image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return std::string(bytes.begin(), bytes.end());
}

// The JPEG `jpeg` with a comment segment after its start: other bytes, the
// same picture.
std::string withComment(const std::string& jpeg, const std::string& text) {
  const size_t length = text.size() + 2;
  std::string segment = "\xFF\xFE";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + text + jpeg.substr(2);
}

// The JPEG `jpeg` with an EXIF block after its start whose one entry says
// `orientation` (big-endian TIFF, as cameras write it).
std::string withOrientation(const std::string& jpeg, int orientation) {
  std::string tiff("MM\0\x2A\0\0\0\x08\0\x01", 10);    // header, 1 entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // SHORT, 1 value
  tiff += static_cast<char>(orientation >> 8);
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += std::string(6, '\0');  // the value's padding, no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t length = body.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

// A picture `width` x `height`: blobs with noise (`noise` its spread), or
// noise alone around grey when `smooth` is false.
cv::Mat picture(uint64_t seed, int width, int height, bool smooth, int noise) {
  cv::Mat image;
  if (smooth) {
    cv::resize(texturedImage(seed, 64), image, cv::Size(width, height));
  } else {
    image = cv::Mat(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
  }
  cv::Mat grain(height, width, CV_8UC3);
  cv::RNG(seed * 7 + 1).fill(grain, cv::RNG::NORMAL, 0, noise);
  return image + grain;
}

// The pixels a full decode gives for the file `bytes`.
cv::Mat decoded(const std::string& bytes) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1,
                              const_cast<char*>(bytes.data())),
                      cv::IMREAD_COLOR);
}

struct Collection {
  ScratchDir dir;
  tbkImageSequence sequence;
  void add(const std::string& name, const std::string& bytes) {
    writeFile(dir.path(name), bytes);
    sequence.appendName(name);
    sequence.setDirectory(dir.path("") + "/");
  }
};

// Fingerprints `c` as the tools do, from scratch and through a fingerprint
// file in two parts, and checks both against full decodes of every image:
// the same blank images, exact groups exactly where the pixels are equal,
// one difference hash in each group.
void expectLikeFullDecodes(const Collection& c, const std::string& what) {
  const tbkImageSequence& s = c.sequence;
  std::vector<ImageFingerprint> fresh = fingerprintSequence(s, 3);
  std::vector<ImageFingerprint> cached(s.size());
  for (uint32_t k = 1; k <= 2; ++k) {
    FingerprintFile file;
    file.part = FingerprintPart{k, 2};
    file.images = s.size();
    std::vector<size_t> indices;
    for (size_t i = k - 1; i < s.size(); i += 2) indices.push_back(i);
    const std::vector<ImageFingerprint> part = fingerprintImages(s, indices, 2);
    for (size_t j = 0; j < indices.size(); ++j) {
      file.entries.push_back(FingerprintEntry{indices[j], "", {}, part[j]});
    }
    FingerprintFile back;
    const Status read = readFingerprintText(fingerprintText(file), back);
    ASSERT_TRUE(read.ok()) << read.message();
    for (const FingerprintEntry& e : back.entries) cached[e.index] = e.print;
  }
  completeExactPrints(s, fresh, exactCandidates(fresh), 3);
  completeExactPrints(s, cached, exactCandidates(cached), 1);

  std::vector<cv::Mat> full(s.size());
  for (size_t i = 0; i < s.size(); ++i) full[i] = s.readImage(i);
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string at = what + ", " + std::string(s.nameView(i));
    ASSERT_FALSE(full[i].empty()) << at;
    ASSERT_TRUE(fresh[i].decoded) << at << ": " << fresh[i].problem;
    EXPECT_EQ(fresh[i].blank, isBlank(full[i])) << at;
    EXPECT_EQ(cached[i].exact, fresh[i].exact) << at;
    EXPECT_EQ(cached[i].difference, fresh[i].difference) << at;
    EXPECT_EQ(cached[i].blank, fresh[i].blank) << at;
    if (fresh[i].blank) continue;
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (fresh[j].blank) continue;
      const bool same = pixelHash(full[i]) == pixelHash(full[j]);
      const std::string pair = at + " and " + std::string(s.nameView(j));
      // Two JPEGs of a size no other format has are compared by their
      // coefficients: equal pixels from other coefficients are not seen.
      const bool byCoefficients =
          fresh[i].coefficients && fresh[j].coefficients;
      if (!same || !byCoefficients) {
        EXPECT_EQ(fresh[i].exact == fresh[j].exact, same) << pair;
      }
      if (same) {
        EXPECT_EQ(fresh[i].difference, fresh[j].difference) << pair;
      }
    }
  }
}

// Exact copies across formats and bytes: a JPEG with a comment inserted,
// a PNG and a BMP of a JPEG's pixels, pure noise (whose reduced and full
// difference hashes lie far apart) among them; recompressions that are not
// copies; frames of one colour, and one whose only detail a reduced decode
// loses.  The sizes are large enough to be read through the coefficients, one
// too small to be.
TEST(ExactCandidatesTest, PlantedCopiesAcrossFormatsAndBytes) {
  Collection c;
  for (int k = 0; k < 3; ++k) {
    const bool smooth = k != 2;
    const cv::Mat image = picture(k, 1040, 1008, smooth, smooth ? 6 : 40);
    const std::string jpeg = encoded(".jpg", image);
    const std::string p = "p" + std::to_string(k);
    c.add(p + ".jpg", jpeg);
    c.add(p + "_comment.jpg", withComment(jpeg, "copied " + p));
    c.add(p + "_copy.png", encoded(".png", decoded(jpeg)));
    c.add(p + "_q85.jpg", encoded(".jpg", image, 85));
    c.add(p + "_turned.jpg", encoded(".jpg", image.t()));
  }
  const cv::Mat rare = picture(9, 1040, 1008, true, 6);
  c.add("rare.jpg", encoded(".jpg", rare));
  c.add("rare.bmp", encoded(".bmp", decoded(encoded(".jpg", rare))));
  const std::string small = encoded(".jpg", picture(4, 100, 90, true, 6));
  c.add("small.jpg", small);
  c.add("small.png", encoded(".png", decoded(small)));
  const cv::Mat flat(1008, 1040, CV_8UC3, cv::Scalar(90, 90, 90));
  c.add("black.jpg", encoded(".jpg", cv::Mat::zeros(1008, 1040, CV_8UC3)));
  c.add("grey.jpg", encoded(".jpg", flat));
  cv::Mat dot = flat.clone();
  dot.at<cv::Vec3b>(501, 561) = cv::Vec3b(92, 92, 92);
  c.add("dot.png", encoded(".png", dot));
  c.add("dot.jpg", encoded(".jpg", dot, 100));
  cv::Mat tint = flat.clone();
  tint(cv::Rect(0, 0, 1040, 500)).setTo(cv::Scalar(120, 90, 60));
  c.add("tint.jpg", encoded(".jpg", tint, 100));
  expectLikeFullDecodes(c, "planted");

  // The JPEGs are read through their coefficients, never decoded whole
  // but for the blank check and a partner of another format.
  const std::vector<ImageFingerprint> prints =
      fingerprintSequence(c.sequence, 2);
  EXPECT_TRUE(prints[10].coefficients && !prints[10].pixelsKnown) << "p2.jpg";
  EXPECT_FALSE(prints[12].coefficients) << "p2_copy.png";
  const std::vector<size_t> candidates = exactCandidates(prints);
  EXPECT_TRUE(std::binary_search(candidates.begin(), candidates.end(), 10));
  for (size_t i : candidates) {
    EXPECT_TRUE(prints[i].coefficients) << c.sequence.nameView(i);
  }
}

// Random collections: pictures smooth or noisy, in JPEG of random quality,
// PNG, copies with comments and PNG copies of JPEG pixels, of a few sizes,
// against the full decodes of every image.
TEST(ExactCandidatesTest, RandomCollectionsAgreeWithFullDecodes) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    cv::RNG random(seed);
    Collection c;
    std::vector<std::string> jpegs;
    for (int k = 0; k < 14; ++k) {
      const std::string name = "i" + std::to_string(k);
      const int choice = random.uniform(0, 5);
      if (choice == 0 && !jpegs.empty()) {
        const std::string& of = jpegs[random.uniform(0, int(jpegs.size()))];
        c.add(name + ".jpg", withComment(of, name));
        continue;
      }
      if (choice == 1 && !jpegs.empty()) {
        const std::string& of = jpegs[random.uniform(0, int(jpegs.size()))];
        c.add(name + ".png", encoded(".png", decoded(of)));
        continue;
      }
      // Large enough to be read through the coefficients, or not.
      const bool large = random.uniform(0, 3) != 0;
      const int width = large ? 1040 : random.uniform(0, 2) ? 256 : 300;
      const int height = large ? 1008 : random.uniform(0, 2) ? 160 : 256;
      const bool smooth = random.uniform(0, 3) != 0;
      const cv::Mat image = picture(seed * 100 + k, width, height, smooth,
                                    smooth ? random.uniform(1, 10) : 50);
      if (choice == 2) {
        c.add(name + ".png", encoded(".png", image));
      } else {
        jpegs.push_back(encoded(".jpg", image, random.uniform(60, 100)));
        c.add(name + ".jpg", jpegs.back());
      }
    }
    expectLikeFullDecodes(c, "seed " + std::to_string(seed));
  }
}

// An EXIF orientation that leaves the picture as stored (1, upright, and
// the values outside 1 to 8, which no decoder turns by) gives the pixels of
// the same JPEG without the tag: copies whose coefficients are read are
// exact duplicates of it, as a full decode says; a turning one is not.
TEST(ExactCandidatesTest, UprightOrientationTagsAreCopiesOfNoTag) {
  Collection c;
  const std::string jpeg = encoded(".jpg", picture(5, 1040, 1008, true, 6));
  c.add("plain.jpg", jpeg);
  const int kOrientations[] = {1, 0, 9, 6};
  for (int orientation : kOrientations) {
    c.add("o" + std::to_string(orientation) + ".jpg",
          withOrientation(jpeg, orientation));
  }
  const std::vector<ImageFingerprint> prints =
      fingerprintSequence(c.sequence, 2);
  const cv::Mat plain = c.sequence.readImage(0);
  for (size_t i = 1; i < prints.size(); ++i) {
    const std::string at(c.sequence.nameView(i));
    ASSERT_TRUE(prints[i].decoded) << at << ": " << prints[i].problem;
    EXPECT_TRUE(prints[i].coefficients) << at;
    const bool same = pixelHash(c.sequence.readImage(i)) == pixelHash(plain);
    EXPECT_EQ(same, at != "o6.jpg") << at;
    EXPECT_EQ(prints[i].exact == prints[0].exact, same) << at;
  }
}

}  // namespace

}  // namespace tobrik
