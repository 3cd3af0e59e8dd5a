/*
 * Checks tbkImageSequence against real files in a scratch directory: which names a scan picks and
 * how it orders them, when names count as sharing an extension, and how images are decoded,
 * refused and cached. Two fixtures write their files before each test body runs; the fetch tests
 * then address images by the position at which names were appended. fetchImage() returns a pointer
 * to an image the sequence holds until a later fetch, while readImage() returns an image to the
 * caller, so many tests run both and compare pixels, reasons or reference counts. Helpers near the
 * end build encoded files with altered headers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

using Names = std::vector<std::string>;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.png", "a.png", "Z.jpg", "png_notes.txt", "c"}) {
      writeFile(dir_.path(name), "x");
    }
    // A directory with a dot in its name shows that a scan lists subdirectories as well as files.
    ASSERT_EQ(::mkdir(dir_.path("sub.d").c_str(), 0777), 0);
  }
  ScratchDir dir_;
};

// The pattern is a plain, case-sensitive substring: "png" finds png_notes.txt, "PNG" finds
// nothing, and the empty pattern takes every entry, "." and ".." included. A scan without matches
// still returns true. Byte order puts '.' (0x2E) before 'Z' (0x5A) before 'a' (0x61).
TEST_F(ScanTest, SelectsBySubstringAndSortsByByte) {
  static const struct {
    const char* pattern;
    Names names;
  } cases[] = {
      {"png", {"a.png", "b.png", "png_notes.txt"}},
      {".", {".", "..", "Z.jpg", "a.png", "b.png", "png_notes.txt", "sub.d"}},
      {"",
       {".", "..", "Z.jpg", "a.png", "b.png", "c", "png_notes.txt", "sub.d"}},
      {"PNG", {}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    // A fresh sequence per case, because a scan adds to the names already held.
    tbkImageSequence sequence;
    EXPECT_TRUE(sequence.scanDirectory(dir_.path(), c.pattern)) << c.pattern;
    EXPECT_EQ(namesOf(sequence), c.names) << c.pattern;
    EXPECT_EQ(sequence.getDirectory(), dir_.path() + "/") << c.pattern;
  }
}

TEST_F(ScanTest, AppendsToHeldNamesAndSortsThemAll) {
  tbkImageSequence sequence;
  sequence.appendName("m.png");
  sequence.scanDirectory(dir_.path(), ".png");
  sequence.scanDirectory(dir_.path() + "/", ".png");
  // Both scans read the same directory, so each match appears twice: duplicates are kept. The name
  // appended by hand, m.png, is sorted in with them though it came first.
  EXPECT_EQ(namesOf(sequence),
            (Names{"a.png", "a.png", "b.png", "b.png", "m.png"}));
  // The slash is added even when the path already ends in one, and the last scan decides the
  // directory.
  EXPECT_EQ(sequence.getDirectory(), dir_.path() + "//");
}

TEST_F(ScanTest, MissingDirectoryStillSetsDirectoryAndSorts) {
  tbkImageSequence sequence;
  sequence.appendName("b");
  sequence.appendName("a");
  EXPECT_FALSE(sequence.scanDirectory(dir_.path("missing"), ""));
  EXPECT_EQ(namesOf(sequence), (Names{"a", "b"}));
  EXPECT_EQ(sequence.getDirectory(), dir_.path("missing") + "/");
}

// The last dot is sought in the whole name, slashes included: "dir.v1/img" and "x.v1/img" both
// yield ".v1/img" and so agree. Case counts, a name without a dot spoils the match even if no name
// has one, and an empty sequence has no common extension.
TEST(CommonExtensionTest, ComparesTheTextFromTheLastDot) {
  static const struct {
    Names names;
    bool common;
  } cases[] = {
      {{}, false},
      {{"a.png"}, true},
      {{"a.png", "b.png", "c.d.png"}, true},
      {{"a.png", "b.PNG"}, false},
      {{"a.tar.gz", "b.gz"}, true},
      {{"a.tar.gz", "b.tar"}, false},
      {{"a.png", "noext"}, false},
      {{"noext"}, false},
      {{"noext", "other"}, false},
      {{"dir.v1/img", "x.v1/img"}, true},
      {{"dir.v1/img", "dir.v1/img.png"}, false},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    for (const std::string& name : c.names) sequence.appendName(name);
    EXPECT_EQ(sequence.hasCommonExtension(), c.common)
        << ::testing::PrintToString(c.names);
  }
}

// The append order fixes the indexes the tests use: 0 grey, 1 colour, 2 a file that is no image, 3
// a name for which no file is written.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows 0, 1, 2 of a grey image, and a colour image with one red and one
    // blue row (BGR order in memory).
    cv::Mat grey = (cv::Mat_<uchar>(3, 2) << 10, 11, 20, 21, 30, 31);
    ASSERT_TRUE(cv::imwrite(dir_.path("grey.png"), grey));
    cv::Mat colour(2, 1, CV_8UC3);
    colour.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 255);
    colour.at<cv::Vec3b>(1, 0) = cv::Vec3b(255, 0, 0);
    ASSERT_TRUE(cv::imwrite(dir_.path("colour.png"), colour));
    writeFile(dir_.path("text.png"), "not an image");
    for (const char* name :
         {"grey.png", "colour.png", "text.png", "gone.png"}) {
      sequence_.appendName(name);
    }
    // The trailing slash is required, since directory and name are joined exactly as they stand.
    sequence_.setDirectory(dir_.path() + "/");
  }
  ScratchDir dir_;
  tbkImageSequence sequence_;
};

TEST_F(FetchTest, DecodesAsColourAndFlipsRows) {
  const cv::Mat* grey = sequence_.fetchImage(0);
  ASSERT_NE(grey, nullptr);
  ASSERT_EQ(grey->type(), CV_8UC3);
  // cv::Size takes width first: 2 columns by 3 rows.
  ASSERT_EQ(grey->size(), cv::Size(2, 3));
  // The file's last row, 30 31, arrives as row 0, with each grey value repeated in all three
  // channels.
  EXPECT_EQ(grey->at<cv::Vec3b>(0, 0), cv::Vec3b(30, 30, 30));
  EXPECT_EQ(grey->at<cv::Vec3b>(0, 1), cv::Vec3b(31, 31, 31));
  EXPECT_EQ(grey->at<cv::Vec3b>(2, 0), cv::Vec3b(10, 10, 10));

  // The checks on the grey image come first because this fetch replaces the image the sequence
  // holds. Colour alone would not prove the flip: unflipped rows with red and blue swapped would
  // give the same two values.
  const cv::Mat* colour = sequence_.fetchImage(1);
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(colour->at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 255));
}

TEST_F(FetchTest, UndecodableOrOutOfRangeGivesNothing) {
  // Fetching a good image first means that a failing fetch which handed back the earlier image
  // would be noticed.
  ASSERT_NE(sequence_.fetchImage(0), nullptr);
  EXPECT_EQ(sequence_.fetchImage(2), nullptr) << "not an image";
  EXPECT_EQ(sequence_.fetchImage(3), nullptr) << "missing file";
  EXPECT_EQ(sequence_.fetchImage(4), nullptr) << "index past the end";
  // The largest size_t: a bounds check that adds one to the index would wrap to 0 and let it
  // through.
  EXPECT_EQ(sequence_.fetchImage(size_t(-1)), nullptr);
}

TEST_F(FetchTest, DirectoryIsJoinedWithoutSeparator) {
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path());
  sequence.appendName("/grey.png");
  EXPECT_NE(sequence.fetchImage(0), nullptr);
  tbkImageSequence plain;
  plain.appendName("grey.png");  // "." + "grey.png": no such file
  EXPECT_EQ(plain.fetchImage(0), nullptr);
}

TEST_F(FetchTest, CopiesNeverShareTheCachedImage) {
  const cv::Mat* image = sequence_.fetchImage(0);
  ASSERT_NE(image, nullptr);
  // The alias also keeps the pixel data alive, so its count can still be read after the sequence
  // lets go.
  cv::Mat alias = *image;  // shares the pixels; counts the references
  const int references = alias.u->refcount;
  tbkImageSequence copy(sequence_);
  tbkImageSequence assigned;
  assigned = sequence_;
  EXPECT_EQ(alias.u->refcount, references) << "a copy took the cached image";
  EXPECT_EQ(namesOf(copy), namesOf(sequence_));
  // Index 2 fails to decode, yet the held image is dropped all the same.
  sequence_.fetchImage(2);  // releases the one it held
  EXPECT_EQ(alias.u->refcount, references - 1);

  // Assigning to a sequence releases the image it held.
  ASSERT_NE(copy.fetchImage(0), nullptr);
  // Taken from the latest fetch, so it refers to the image copy holds when it is assigned to.
  cv::Mat held = *copy.fetchImage(0);
  const int heldReferences = held.u->refcount;
  // assigned holds names but no image, so copy ends up without one.
  copy = assigned;
  EXPECT_EQ(held.u->refcount, heldReferences - 1);

  // Moving a sequence moves its cached image along, never copying it.
  const cv::Mat* fetched = copy.fetchImage(1);
  ASSERT_NE(fetched, nullptr);
  cv::Mat colour = *fetched;
  const int colourReferences = colour.u->refcount;
  // An unchanged count means the reference was neither duplicated nor dropped on the way.
  tbkImageSequence moved(std::move(copy));
  EXPECT_EQ(colour.u->refcount, colourReferences);
  assigned = std::move(moved);
  EXPECT_EQ(colour.u->refcount, colourReferences);
  // A failing fetch empties the final owner; the count falling by one proves that the image
  // travelled through both moves.
  assigned.fetchImage(2);
  EXPECT_EQ(colour.u->refcount, colourReferences - 1);
}

// readImage() decodes what fetchImage() delivers, with the same reasons, into
// an image of the caller's own: the const sequence keeps its cached image.
TEST_F(FetchTest, ReadImageGivesTheCallerItsOwnDecodedCopy) {
  const cv::Mat* cached = sequence_.fetchImage(0);
  ASSERT_NE(cached, nullptr);
  // A deep copy, independent of the cached pixels, to compare with at the end.
  const cv::Mat before = cached->clone();
  const tbkImageSequence& shared = sequence_;
  // Fetching goes through a separate sequence so that sequence_ keeps image 0 cached during the
  // whole loop.
  tbkImageSequence fetcher(sequence_);
  // Runs one index past the end on purpose, so the out-of-range reason is compared too.
  for (size_t i = 0; i <= shared.size(); ++i) {
    // Starts with stale text: a successful read must clear it, not merely leave it alone.
    std::string problem = "left from before", fetchProblem;
    cv::Mat read = shared.readImage(i, 0, problem);
    const cv::Mat* fetched = fetcher.fetchImage(i, 0, fetchProblem);
    EXPECT_EQ(problem, fetchProblem) << i;
    EXPECT_EQ(read.empty(), fetched == nullptr) << i << ": " << problem;
    EXPECT_EQ(shared.readImage(i).empty(), read.empty()) << i;
    if (fetched == nullptr) continue;
    EXPECT_EQ(problem, "") << i;
    ASSERT_EQ(read.size(), fetched->size()) << i;
    ASSERT_EQ(read.type(), fetched->type()) << i;
    EXPECT_EQ(cv::norm(read, *fetched, cv::NORM_INF), 0) << i;
    // Overwrites the returned pixels, so any sharing with the cache or with a later decode shows
    // up in the checks after the loop.
    read.setTo(cv::Scalar(1, 2, 3));
  }
  EXPECT_EQ(cv::norm(*cached, before, cv::NORM_INF), 0)
      << "readImage() wrote into the cached image";
  EXPECT_EQ(sequence_.fetchImage(0)->at<cv::Vec3b>(0, 0), cv::Vec3b(30, 30, 30))
      << "a read image shares its pixels with a later decode";
}

// The CRC that closes a PNG chunk, over its type and data.
uint32_t pngCrc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  // The bytes must be unsigned: a negative char would be sign-extended and disturb the upper 24
  // bits of the sum.
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Overwrites size bytes in place, lowest byte last; the string must already reach that far. 30000
// is 0x7530, so four bytes become 00 00 75 30 and two become 75 30.
void putBigEndian(std::string& bytes, size_t at, uint32_t value, int size) {
  for (int i = size - 1; i >= 0; --i, value >>= 8) {
    bytes[at + static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
  }
}

std::string encoded(const char* ext, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return std::string(bytes.begin(), bytes.end());
}

// A small file whose header declares 30000 x 30000 pixels: decoded as it
// says, it would take 2.7 GB before the data are found to be short.
std::string pngBomb() {
  std::string png =
      encoded(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  // Width and height sit at offsets 16 and 20. The checksum at 29 covers the 17 bytes from 12,
  // chunk type plus 13 data bytes, so it must be computed after both are changed; with the old one
  // the header itself would be invalid.
  putBigEndian(png, 16, 30000, 4);
  putBigEndian(png, 20, 30000, 4);
  putBigEndian(png, 29, pngCrc(png.substr(12, 17)), 4);
  return png;
}

std::string jpegBomb() {
  std::string jpeg =
      encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  // Walks the segments after the two-byte start marker. A segment's length counts its own two
  // bytes but not the marker, hence the extra 2: a length of 16 at offset 2 leads to offset 20. In
  // the frame header, height is at +5 and width at +7; the loop bound keeps both writes inside the
  // string.
  for (size_t at = 2; at + 9 < jpeg.size();) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker == 0xC0 || marker == 0xC2) {
      putBigEndian(jpeg, at + 5, 30000, 2);
      putBigEndian(jpeg, at + 7, 30000, 2);
      break;
    }
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return jpeg;
}

TEST_F(FetchTest, RefusesWhatIsNoRegularFileWithoutBlocking) {
  // A FIFO without a writer: opened as usual, it waits for one for ever.
  ASSERT_EQ(::mkfifo(dir_.path("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.path("folder.png").c_str(), 0700), 0);
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  for (const char* name : {"pipe.png", "folder.png", "gone.png"}) {
    sequence.appendName(name);
  }
  static const char* const kProblems[] = {
      "not a regular file", "not a regular file", "No such file or directory"};
  // Every index goes through both functions, with and without a reason, as each form must refuse
  // without hanging.
  for (size_t i = 0; i < 3; ++i) {
    std::string problem;
    EXPECT_EQ(sequence.fetchImage(i, 0, problem), nullptr) << i;
    EXPECT_EQ(problem, kProblems[i]) << i;
    EXPECT_EQ(sequence.fetchImage(i), nullptr) << i;
    EXPECT_TRUE(sequence.readImage(i, 0, problem).empty()) << i;
    EXPECT_EQ(problem, kProblems[i]) << i;
    EXPECT_TRUE(sequence.readImage(i).empty()) << i;
  }
}

// The size is read from the header of each common format before anything
// is decoded: just above the limit an image is refused, at it decoded.
TEST_F(FetchTest, ImagesAboveThePixelLimitAreRefusedBeforeDecoding) {
  const cv::Mat picture(30, 50, CV_8UC3, cv::Scalar(40, 90, 140));
  std::vector<std::string> names;
  for (const char* ext : {".png", ".jpg", ".bmp", ".webp", ".ppm"}) {
    const std::string name = std::string("picture") + ext;
    writeFile(dir_.path(name), encoded(ext, picture));
    names.push_back(name);
  }
  writeFile(dir_.path("bomb.png"), pngBomb());
  writeFile(dir_.path("bomb.jpg"), jpegBomb());
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  for (const std::string& name : names) sequence.appendName(name);
  sequence.appendName("bomb.png");
  sequence.appendName("bomb.jpg");
  std::string problem;
  for (size_t i = 0; i < names.size(); ++i) {
    // 50 x 30 is 1500 pixels: a limit of 1499 refuses and 1500 still decodes. Only sizes are
    // compared afterwards, because JPEG does not preserve exact pixel values.
    EXPECT_EQ(sequence.fetchImage(i, 30 * 50 - 1, problem), nullptr)
        << names[i];
    EXPECT_EQ(problem, "declares 50 x 30 pixels, more than the 1499 allowed")
        << names[i];
    const cv::Mat* image = sequence.fetchImage(i, 30 * 50, problem);
    ASSERT_NE(image, nullptr) << names[i] << ": " << problem;
    EXPECT_EQ(image->size(), picture.size()) << names[i];
    EXPECT_TRUE(sequence.readImage(i, 30 * 50 - 1, problem).empty());
    EXPECT_EQ(problem, "declares 50 x 30 pixels, more than the 1499 allowed")
        << names[i];
    EXPECT_EQ(sequence.readImage(i, 30 * 50, problem).size(), picture.size())
        << names[i] << ": " << problem;
  }
  // The two altered files were appended after the pictures, so they follow at the next two
  // indexes. They declare 900000000 pixels, nine times the limit.
  for (size_t i : {names.size(), names.size() + 1}) {
    EXPECT_EQ(sequence.fetchImage(i, 100000000, problem), nullptr);
    EXPECT_EQ(problem,
              "declares 30000 x 30000 pixels, more than the 100000000 allowed")
        << i;
    EXPECT_TRUE(sequence.readImage(i, 100000000, problem).empty());
    EXPECT_EQ(problem,
              "declares 30000 x 30000 pixels, more than the 100000000 allowed")
        << i;
  }
  EXPECT_EQ(sequence_.fetchImage(2, 0, problem), nullptr) << "damaged data";
  EXPECT_EQ(problem, "unknown format or damaged data");
}

// A thread reads every file into the buffer it keeps from image to image:
// a file shorter than the one before must be decoded from its own bytes
// alone, not from what the longer one left behind.
TEST_F(FetchTest, EachReadSeesOnlyItsOwnBytes) {
  cv::Mat noise(400, 400, CV_8UC3);
  // Random pixels hardly compress, which makes this file far longer than the others. The upper
  // bound is exclusive, so values run from 0 to 255.
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  const std::string whole = encoded(".png", noise);
  writeFile(dir_.path("noise.png"), whole);
  writeFile(dir_.path("half.png"), whole.substr(0, whole.size() / 2));
  writeFile(dir_.path("empty.png"), "");
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  static const struct {
    const char* name;
    const char* problem;  // null: decoded
  } cases[] = {
      {"noise.png", nullptr}, {"half.png", "unknown format or damaged data"},
      {"noise.png", nullptr}, {"empty.png", "unknown format or damaged data"},
      {"grey.png", nullptr},
  };
  for (const auto& c : cases) sequence.appendName(c.name);
  cv::Mat flipped;
  // Flip code 0 reverses the rows, matching what a read delivers. PNG is lossless, so the
  // difference can be required to be exactly 0.
  cv::flip(noise, flipped, 0);
  for (size_t i = 0; i < sequence.size(); ++i) {
    std::string problem;
    const cv::Mat image = sequence.readImage(i, 0, problem);
    if (cases[i].problem != nullptr) {
      EXPECT_TRUE(image.empty()) << i << " " << cases[i].name;
      EXPECT_EQ(problem, cases[i].problem) << i << " " << cases[i].name;
    } else if (std::string(cases[i].name) == "noise.png") {
      // Sizes are asserted first because cv::norm() throws on images of different size.
      ASSERT_EQ(image.size(), noise.size()) << i << ": " << problem;
      EXPECT_EQ(cv::norm(image, flipped, cv::NORM_INF), 0) << i;
    } else {
      ASSERT_EQ(image.size(), cv::Size(2, 3)) << i << ": " << problem;
      EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 30, 30)) << i;
    }
  }
}

}  // namespace

}  // namespace tobrik
