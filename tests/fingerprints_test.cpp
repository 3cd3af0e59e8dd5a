// Fingerprints made once: blank images, the fingerprint file, the tool that
// writes it, the searches that take it, and makeFoldLabels -duplicates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/consoleOut.h"
#include "common/imagePrints.h"
#include "duplicates/duplicateGroups.h"
#include "duplicates/duplicateLeaks.h"
#include "duplicates/fingerprintFile.h"
#include "duplicates/imageFingerprint.h"
#include "fingerprintImages/fingerprintImages.h"
#include "foldReport/foldReport.h"
#include "folds/foldLabels.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

// The cases fix what isBlank takes as one colour: the pixels must agree in all channels down to
// the last one, a single pixel is blank by itself, and an image with no pixels at all is not
// blank.
TEST(BlankImageTest, EveryPixelEqualToTheFirstInAllChannels) {
  cv::Mat oneGrey(5, 7, CV_8UC3, cv::Scalar(9, 9, 9));
  // Row 4, column 6 is the last pixel of the 5 x 7 image, and channel 2 is red in OpenCV's BGR
  // order. 10 against 9 is missed by a check that stops early or compares one channel.
  oneGrey.at<cv::Vec3b>(4, 6)[2] = 10;
  // The view shares the parent's memory: its rows start 24 bytes apart, and just 9 of those bytes
  // belong to it. setTo colours the nine pixels of the view and leaves the parent black around
  // them, so a check that ran through the memory as one block would meet black pixels and answer
  // false.
  cv::Mat roi =
      cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0))(cv::Rect(1, 1, 3, 3));
  roi.setTo(cv::Scalar(1, 2, 3));  // a view with a stride, of one colour
  // One channel instead of three. The first column stays equal to the first pixel, so the
  // difference shows when the columns are compared too.
  cv::Mat stripes(4, 4, CV_8UC1, cv::Scalar(0));
  stripes.col(1).setTo(255);
  static const struct {
    const char* what;
    cv::Mat image;
    bool blank;
  } cases[] = {
      {"black", cv::Mat(3, 4, CV_8UC3, cv::Scalar::all(0)), true},
      {"one colour", cv::Mat(3, 4, CV_8UC3, cv::Scalar(255, 0, 0)), true},
      {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), true},
      {"the last pixel's red differs", oneGrey, false},
      {"a view of one colour", roi, true},
      {"grey stripes", stripes, false},
      {"empty", cv::Mat(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBlank(c.image), c.blank) << c.what;
  }
}

// Icons that differ only in transparency, as icon themes hold by the
// thousand: black colour everywhere, the picture in alpha alone.  Equal RGBA
// pixels are one exact group whatever the file's bytes, and end in one fold;
// equal colour with other alpha is neither exact nor near; a shape on a
// transparent background is not blank, a wholly transparent icon is.  An
// RGBA file opaque everywhere keeps the pixels and hashes of its RGB copy.
TEST(AlphaFingerprintTest, TransparencyCountsInEveryFingerprint) {
  ScratchDir dir;
  for (const char* scene : {"a", "b", "c", "d", "e", "f"}) {
    ASSERT_EQ(::mkdir(dir.path(scene).c_str(), 0755), 0);
  }
  cv::Mat circle(32, 32, CV_8UC4, cv::Scalar::all(0));
  cv::circle(circle, cv::Point(16, 16), 9, cv::Scalar(0, 0, 0, 255), -1);
  cv::Mat square(32, 32, CV_8UC4, cv::Scalar::all(0));
  cv::rectangle(square, cv::Rect(4, 4, 12, 24), cv::Scalar(0, 0, 0, 255), -1);
  cv::Mat opaque;
  cv::cvtColor(texturedImage(3, 32), opaque, cv::COLOR_BGR2BGRA);
  const struct {
    const char* name;
    cv::Mat image;
    int compression;
  } files[] = {
      {"a/circle.png", circle, 9},
      {"b/circle copy.png", circle, 1},  // other bytes, the same pixels
      {"c/square.png", square, 9},
      {"d/clear.png", cv::Mat(32, 32, CV_8UC4, cv::Scalar(40, 50, 60, 0)), 9},
      {"e/opaque rgba.png", opaque, 9},
      {"f/opaque rgb.png", texturedImage(3, 32), 9},
  };
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const auto& f : files) {
    ASSERT_TRUE(cv::imwrite(dir.path(f.name), f.image,
                            {cv::IMWRITE_PNG_COMPRESSION, f.compression}));
    sequence.appendName(f.name);
  }
  ASSERT_NE(readFile(dir.path("a/circle.png")),
            readFile(dir.path("b/circle copy.png")));
  std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, 2);
  completeExactPrints(sequence, prints, exactCandidates(prints), 2);
  for (const ImageFingerprint& p : prints) ASSERT_TRUE(p.decoded) << p.problem;
  EXPECT_EQ(prints[0].exact, prints[1].exact);
  EXPECT_NE(prints[0].exact, prints[2].exact);
  const int apart =
      __builtin_popcountll(prints[0].difference ^ prints[2].difference);
  EXPECT_GT(apart, 4) << "equal colour, other alpha: not near either";
  for (size_t i : {0, 2, 4}) EXPECT_FALSE(prints[i].blank) << i;
  EXPECT_TRUE(prints[3].blank);
  EXPECT_EQ(prints[4].exact, prints[5].exact);
  EXPECT_EQ(prints[4].difference, prints[5].difference);
  EXPECT_EQ(prints[5].exact, pixelHash(sequence.readImage(5)));
  EXPECT_EQ(prints[5].difference, differenceHash(sequence.readImage(5)));

  // makeFoldLabels -duplicates puts the two circles in one fold, over any
  // seed; the square, in a scene of its own, may go either way.
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  for (uint64_t seed = 0; seed < 6; ++seed) {
    MakeFoldLabelsSettings settings;
    settings.imageSeq = dir.path("seq.xml");
    settings.foldLabels = dir.path("labels.txt");
    settings.folds = 2;
    settings.duplicates = true;
    settings.seed = seed;
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(runMakeFoldLabels(settings, out), 0)
        << ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStderr();
    Split split;
    ASSERT_TRUE(readFoldLabels(settings.foldLabels, split).ok());
    ASSERT_EQ(split.scenes.size(), 6u);
    EXPECT_EQ(split.scenes[0].testFolds, split.scenes[1].testFolds) << seed;
    EXPECT_NE(out.text().find("1 blank and 0 undecodable"), std::string::npos)
        << out.text();
  }
}

FingerprintFile sampleFile() {
  FingerprintFile file;
  file.part = FingerprintPart{2, 3};
  file.images = 7;
  const char* names[] = {"a,b.png", "say \"hi\".png", "two\nlines.png"};
  size_t k = 0;
  for (size_t i = 1; i < 7; i += 3, ++k) {
    FingerprintEntry e;
    e.index = i;
    e.name = names[k];
    e.stamp = FileStamp{static_cast<int64_t>(100 + i),
                        1700000000123456789 + static_cast<int64_t>(i)};
    e.print = ImageFingerprint{0xfedcba9876543210u + i, i, i != 4, {}, i == 1};
    if (i == 4) e.print.problem = "not a regular file, \"really\"";
    if (i == 1) {
      e.print.coefficients = true;
      e.print.pixels = 0x0123456789abcdefu;
      e.print.pixelsKnown = true;
      e.print.width = 1920;
      e.print.height = 1080;
    }
    file.entries.push_back(e);
  }
  return file;
}

// The file reads back as written, names with commas, quotes and line ends
// included; what does not read names its line.
TEST(FingerprintFileTest, ReadsBackAndRefusesWhatIsNotOne) {
  const FingerprintFile file = sampleFile();
  const std::string text = fingerprintText(file);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "# tobrik fingerprints 4 part 2/3 of 7 images");
  FingerprintFile back;
  const Status read = readFingerprintText(text, back);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(fingerprintText(back), text);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].name, "say \"hi\".png");
  EXPECT_EQ(back.entries[1].print.problem, "not a regular file, \"really\"");
  EXPECT_FALSE(back.entries[1].print.decoded);
  EXPECT_TRUE(back.entries[0].print.blank);
  EXPECT_EQ(back.entries[0].print.exact, 0xfedcba9876543211u);
  EXPECT_EQ(back.entries[0].stamp, file.entries[0].stamp);
  EXPECT_TRUE(back.entries[0].print.coefficients);
  EXPECT_TRUE(back.entries[0].print.pixelsKnown);
  EXPECT_EQ(back.entries[0].print.pixels, 0x0123456789abcdefu);
  EXPECT_EQ(back.entries[0].print.width, 1920);
  EXPECT_EQ(back.entries[0].print.height, 1080);
  EXPECT_FALSE(back.entries[1].print.coefficients);
  EXPECT_FALSE(back.entries[1].print.pixelsKnown);

  // Made with -anyOrientation: the header says so, the hashes read back.
  FingerprintFile turned = file;
  turned.anyOrientation = true;
  for (size_t o = 0; o < 7; ++o) {
    turned.entries[0].print.oriented[o] = 0x1111111111111111u * (o + 1);
  }
  turned.entries[0].print.orientedKnown = true;
  turned.entries[0].print.cropped = {0xabcdefu, 0x123456u};
  turned.entries[0].print.croppedKnown = true;
  const std::string turnedText = fingerprintText(turned);
  EXPECT_EQ(turnedText.substr(0, turnedText.find('\n')),
            "# tobrik fingerprints 4 part 2/3 of 7 images, any orientation");
  ASSERT_TRUE(readFingerprintText(turnedText, back).ok());
  EXPECT_TRUE(back.anyOrientation);
  EXPECT_TRUE(back.entries[0].print.orientedKnown);
  EXPECT_EQ(back.entries[0].print.oriented, turned.entries[0].print.oriented);
  EXPECT_EQ(back.entries[0].print.cropped, turned.entries[0].print.cropped);
  EXPECT_TRUE(back.entries[0].print.croppedKnown);
  EXPECT_FALSE(back.entries[1].print.orientedKnown);
  EXPECT_EQ(fingerprintText(back), turnedText);

  const std::string columns =
      "index,name,size,mtimeNs,width,height,exact,exactOf,pixels,difference,"
      "decoded,blank,problem,oriented,cropped\n";
  const std::string head = "# tobrik fingerprints 4 part 1/1 of 1 images\n";
  const auto one = [&](const std::string& line) {
    return head + columns + line + "\n";
  };
  const std::string h1 = "0000000000000001", h2 = "0000000000000002";
  const std::string row =
      "0,a,1,2,640,480," + h1 + ",pixels,," + h2 + ",1,0,,,";
  static const struct {
    std::string text, error;
  } bad[] = {
      {"index,name\n", "line 1 is not"},
      {"# tobrik fingerprints 5 part 1/1 of 1 images\n" + columns + row,
       "line 1: version 5, and this tobrik reads version 4 only"},
      {"# tobrik fingerprints 1 part 1/1 of 1 images\n"
       "index,name,size,mtimeNs,exact,difference,decoded,blank,problem\n"
       "0,a,1,2,0000000000000001,0000000000000002,1,0,\n",
       "line 1: version 1, made by an older fingerprintImages"},
      {"# tobrik fingerprints 2 part 1/1 of 1 images\n"
       "index,name,size,mtimeNs,width,height,exact,difference,decoded,blank,"
       "problem\n0,a,1,2,640,480,,0000000000000002,1,0,\n",
       "line 1: version 2, made by an older fingerprintImages whose "
       "fingerprints of transparent images and JPEGs this tobrik no longer "
       "compares; make the file again"},
      // The columns of today: an exact fingerprint of a JPEG whose
      // orientation tag turns nothing that a copy decoded now would not
      // match.
      {"# tobrik fingerprints 3 part 1/1 of 1 images\n" + columns + row,
       "line 1: version 3, made by an older fingerprintImages whose exact "
       "fingerprints of JPEGs with an orientation tag that turns nothing, "
       "crop hashes of small pictures and difference hashes of pictures "
       "under 9 pixels wide or high this tobrik no longer compares; make the "
       "file again"},
      {"# tobrik fingerprints 4 part 2/1 of 1 images\n" + columns,
       "line 1: no \"part K/N of M images\""},
      {one("0,a,1,2,640,480," + h1 + ",pixels,," + h2 + ",1"),
       "line 3: 11 fields, not 15"},
      {one(row.substr(0, row.size() - 1) + h1 + ","),
       "line 3: the field oriented does not read (empty, or 7 hashes of 16 "
       "hex digits, one space between)"},
      {one(row + ","), "line 3: 16 fields"},
      {one(row.substr(0, row.size() - 1) + h1 + " " + h1 + " " + h1 + " " + h1 +
           " " + h1 + " " + h1 + "  " + h1.substr(1) + ","),
       "line 3: the field oriented does not read"},
      {one(row + h1),
       "line 3: the field cropped does not read (empty, or 2 hashes of 16 "
       "hex digits, one space between)"},
      {one("0,a,1,2,640,480,000000000000000g,pixels,," + h2 + ",1,0,,,"),
       "line 3: the field exact does not read"},
      {one("0,a,1,2,640,480,," + std::string("pixels,,") + h2 + ",1,0,,,"),
       "line 3: the field exact does not read"},
      {one("0,a,1,2,640,480," + h1 + ",colours,," + h2 + ",1,0,,,"),
       "line 3: the field exactOf does not read"},
      {one("0,a,1,2,640,480," + h1 + ",pixels," + h1 + "," + h2 + ",1,0,,,"),
       "line 3: the field pixels does not read"},
      {one("0,a,1,2,0,0," + h1 + ",pixels,," + h2 + ",0,0,gone,,"),
       "line 3: the field exact does not read"},
      {one("0,a,1,2,-640,480," + h1 + ",pixels,," + h2 + ",1,0,,,"),
       "line 3: the field width does not read"},
      {"# tobrik fingerprints 4 part 1/2 of 3 images\n" + columns + "1" +
           row.substr(1) + "\n",
       "line 3: image index 1 is not in part 1/2 of 3 images"},
      {"# tobrik fingerprints 4 part 1/1 of 2 images\n" + columns + row + "\n",
       "holds 1 of the 2 images of part 1/1 (a file cut short?)"},
      // An index repeated where the next one belongs.
      {"# tobrik fingerprints 4 part 1/1 of 2 images\n" + columns + row + "\n" +
           row + "\n",
       "line 4: image index 0 does not come after 0"},
      {one("0,\"a,1,2"), "line 3: a quoted field is not closed"},
      // More parts than fingerprintImages makes: a three-line file once
      // took gigabytes for them.
      {"# tobrik fingerprints 4 part 1/1000001 of 1 images\n" + columns + row,
       "line 1: no \"part K/N of M images\" (1 <= K <= N <= 1000000)"},
      {"# tobrik fingerprints 4 part 1/4294967295 of 1 images\n" + columns +
           row,
       "line 1: no \"part K/N of M images\" (1 <= K <= N <= 1000000)"},
      {"# tobrik fingerprints 4 part 1/1 of 1 images\nindex,name,size,a,b,c,"
       "d,e,f,g,h,i,j\n" +
           row,
       "line 2 is not the column line"},
  };
  for (const auto& c : bad) {
    const Status refused = readFingerprintText(c.text, back);
    EXPECT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.message().substr(0, c.error.size()), c.error) << c.text;
  }

  // What an editor makes of the file reads as the file: a byte-order mark,
  // CR LF line ends (no CR left in the last field), blank lines.
  std::string crlf;
  for (char c : text)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string edited[] = {"\xEF\xBB\xBF" + text, crlf, text + "\n",
                                text + "\r\n\r\n",
                                "\xEF\xBB\xBF" + crlf + "\r\n"};
  // An image not decoded, its problem left out: the reason says so.
  ASSERT_TRUE(readFingerprintText(
                  "# tobrik fingerprints 4 part 1/1 of 1 "
                  "images\n" +
                      columns + "0,a,1,2,0,0,,,,0000000000000002,0,0,,,\n",
                  back)
                  .ok());
  EXPECT_EQ(back.entries[0].print.problem,
            "not decoded, says the fingerprint file, which gives no reason");
  for (const std::string& e : edited) {
    const Status editedRead = readFingerprintText(e, back);
    ASSERT_TRUE(editedRead.ok()) << editedRead.message() << "\n" << e;
    EXPECT_EQ(fingerprintText(back), text) << e;
  }
}

// Parts missing from an array job of many are named in one line, by
// number, with the --array list that makes them again; the files are not
// all named.
TEST(FingerprintFileTest, MissingPartsAreNamedInOneLine) {
  ScratchDir dir;
  static const struct {
    uint32_t parts;
    std::vector<uint32_t> missing;
    std::string said;
  } cases[] = {
      {1000,
       {3, 500, 999},
       "parts 3,500,999 of 1000 are missing; resubmit "
       "them with --array=3,500,999"},
      {8,
       {1, 2, 3, 5, 6, 8},
       "parts 1-3,5,6,8 of 8 are missing; resubmit "
       "them with --array=1-3,5,6,8"},
      {8, {8}, "part 8 of 8 is missing; resubmit it with --array=8"},
  };
  for (const auto& c : cases) {
    tbkImageSequence input;
    for (uint32_t i = 0; i < c.parts; ++i) {
      input.appendName("f" + std::to_string(i) + ".png");
    }
    std::vector<std::string> paths;
    for (uint32_t k = 1; k <= c.parts; ++k) {
      if (std::count(c.missing.begin(), c.missing.end(), k)) continue;
      FingerprintFile part;
      part.part = {k, c.parts};
      part.images = c.parts;
      FingerprintEntry e;
      e.index = k - 1;
      e.name = "f" + std::to_string(k - 1) + ".png";
      part.entries.push_back(e);
      paths.push_back(dir.path("p" + std::to_string(k) + ".csv"));
      writeFile(paths.back(), fingerprintText(part));
    }
    KnownFingerprints known;
    const Status read = readFingerprintFiles(paths, input, 2, known);
    std::string files;
    const size_t shown = paths.size() <= 4 ? paths.size() : 3;
    for (size_t f = 0; f < shown; ++f) files += (f ? ", " : "") + paths[f];
    if (shown < paths.size()) {
      files += " and " + std::to_string(paths.size() - shown) + " more";
    }
    EXPECT_EQ(read.message(), "fingerprint files " + files +
                                  " do not cover the " +
                                  std::to_string(c.parts) +
                                  " images they were made for: " + c.said)
        << c.said;
  }
}

// Images in scenes a/ (0-3), b/ (4-7) and c/ (8-11): b/4 is a/0 resized,
// c/9 is an exact copy of a/1, and two black frames stand in a/ and c/.
class FingerprintToolsTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so a test may change or add files without
  // touching another. The directories come first because cv::imwrite does not create them. Scene
  // d/ (12-15) gets no planted copy, so it stays apart when scenes are joined.
  void SetUp() override {
    for (const char* scene : {"a", "b", "c", "d"}) {
      ::mkdir(dir_.path(scene).c_str(), 0755);
    }
    const cv::Mat black(24, 24, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 16; ++i) {
      // Four images to a scene by integer division: i = 6 gives "abcd"[1], so b/6.png.
      const std::string name =
          std::string(1, "abcd"[i / 4]) + "/" + std::to_string(i) + ".png";
      cv::Mat image = texturedImage(100 + static_cast<uint64_t>(i), 64);
      // Seed 100 is that of image 0. At 48 x 48 the pixels cannot be equal to those of the 64 x 64
      // original, so the pair 0-4 can be near but not exact.
      if (i == 4) {
        cv::resize(texturedImage(100, 64), image, cv::Size(48, 48), 0, 0,
                   cv::INTER_AREA);
      }
      // Seed 101 is that of image 1, and PNG loses nothing, so the files of 1 and 9 decode to
      // equal pixels.
      if (i == 9) image = texturedImage(101, 64);
      if (i == 2 || i == 10) image = black;
      ASSERT_TRUE(cv::imwrite(dir_.path(name), image));
      sequence_.appendName(name);
    }
    sequence_.setDirectory(dir_.path() + "/");
    // The tools are given the sequence through this file; the helpers below pass its path and not
    // sequence_.
    ASSERT_TRUE(sequence_.write(dir_.path("seq.xml")));
  }
  // Runs fingerprintImages on seq.xml and returns its exit status. `file` is a name in the scratch
  // directory; an empty `part` leaves the setting at its default, which is the whole sequence.
  int fingerprint(const std::string& part, const std::string& file) {
    FingerprintImagesSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.fingerprints = dir_.path(file);
    if (!part.empty()) {
      // EXPECT and not ASSERT: gtest's fatal assertions work only in functions that return void.
      EXPECT_TRUE(parsePart(part.c_str(), s.part));
    }
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFingerprintImages(s, out);
    // Each run replaces log_, so a test must look at it before it calls the next helper.
    log_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  // Takes the settings by value and fills in the paths, so a caller can change its own copy and
  // run again. The labels go to labels.txt, which report() reads, so this must run before
  // report().
  int labels(MakeFoldLabelsSettings s, std::string* table = nullptr) {
    s.imageSeq = dir_.path("seq.xml");
    s.foldLabels = dir_.path("labels.txt");
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runMakeFoldLabels(s, out);
    log_ = ::testing::internal::GetCapturedStderr();
    if (table != nullptr) *table = out.text();
    return status;
  }
  // `fingerprints` is a list of full paths with commas between them, or empty to have the images
  // decoded. `name` has no extension: the tool writes name.json and name.png.
  int report(const std::string& fingerprints, const std::string& name,
             std::string* table = nullptr) {
    FoldReportSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.foldLabels = dir_.path("labels.txt");
    s.report = dir_.path(name);
    s.duplicates = true;
    s.threads = 2;
    s.fingerprints = fingerprints;
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFoldReport(s, out);
    log_ = ::testing::internal::GetCapturedStderr();
    if (table != nullptr) *table = out.text();
    return status;
  }
  ScratchDir dir_;
  tbkImageSequence sequence_;
  // Standard error of the last tool run through a helper.
  std::string log_;
};

// Parts 1/3, 2/3 and 3/3 together give the report that one whole file and
// decoding give, byte for byte; a file changed since is decoded again.
TEST_F(FingerprintToolsTest, PartsMakeTheReportOfTheWhole) {
  MakeFoldLabelsSettings plain;
  plain.folds = 4;
  ASSERT_EQ(labels(plain), 0) << log_;
  ASSERT_EQ(fingerprint("", "whole.csv"), 0) << log_;
  EXPECT_NE(log_.find("--- wrote " + dir_.path("whole.csv") +
                      ": 16 images of 16 (part 1/1), 2 blank, 0 not decoded"),
            std::string::npos)
      << log_;
  for (const char* k : {"1", "2", "3"}) {
    ASSERT_EQ(fingerprint(std::string(k) + "/3", std::string("p") + k + ".csv"),
              0)
        << log_;
  }
  ASSERT_EQ(report("", "decoded"), 0) << log_;
  ASSERT_EQ(report(dir_.path("whole.csv"), "whole"), 0) << log_;
  EXPECT_EQ(log_.find("decoded again"), std::string::npos) << log_;
  ASSERT_EQ(report(dir_.path("p3.csv") + "," + dir_.path("p1.csv") + "," +
                       dir_.path("p2.csv"),
                   "parts"),
            0)
      << log_;
  for (const char* ext : {".json", ".png"}) {
    const std::string decoded = readFile(dir_.path("decoded") + ext);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(readFile(dir_.path("whole") + ext), decoded) << ext;
    EXPECT_EQ(readFile(dir_.path("parts") + ext), decoded) << ext;
  }
  // The plain split leaks the copies; the blank frames are in no pair.
  const auto json = nlohmann::json::parse(readFile(dir_.path("decoded.json")));
  EXPECT_EQ(json["blankImages"]["count"], 2);
  EXPECT_EQ(json["blankImages"]["first"][1]["name"], "c/10.png");
  size_t exact = 0, near = 0, blankTests = 0;
  for (const auto& fold : json["perFold"]) {
    exact += fold["exactDuplicateLeaks"]["count"].get<size_t>();
    near += fold["nearDuplicateLeaks"]["count"].get<size_t>();
    blankTests += fold["blankTestImages"].get<size_t>();
  }
  // Each scene is a fold: each black frame is test data beside the other.
  EXPECT_EQ(blankTests, 2u);
  EXPECT_EQ(exact, 2u) << json.dump(1);  // 1-9 both ways
  EXPECT_GE(near, 2u) << json.dump(1);   // 0-4 both ways

  // A newer file (another size) is decoded again, and said so.
  ASSERT_TRUE(cv::imwrite(dir_.path("b/5.png"), texturedImage(999, 40)));
  ASSERT_EQ(report(dir_.path("whole.csv"), "changed"), 0) << log_;
  EXPECT_NE(log_.find("--- 1 image decoded again: 1 changed since their "
                      "prints (size or modification time)\n"),
            std::string::npos)
      << log_;
  // A copy with new times counts as changed; a name the files do not hold
  // (a renamed file) as absent.
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.path("c/11.png").c_str(), now, 0), 0);
  ASSERT_EQ(
      ::rename(dir_.path("d/15.png").c_str(), dir_.path("d/15b.png").c_str()),
      0);
  tbkImageSequence renamed;
  for (const std::string& name : namesOf(sequence_)) {
    renamed.appendName(name == "d/15.png" ? "d/15b.png" : name);
  }
  renamed.setDirectory(dir_.path() + "/");
  ASSERT_TRUE(renamed.write(dir_.path("seq.xml")));
  ASSERT_EQ(report(dir_.path("whole.csv"), "changed"), 0) << log_;
  EXPECT_NE(log_.find("--- 3 images decoded again: 2 changed since their "
                      "prints (size or modification time), 1 not in the "
                      "fingerprint files\n"),
            std::string::npos)
      << log_;
}

// Large JPEGs are read through their coefficients, and their file entries
// hold that identity: a run with the file decodes nothing but the JPEGs
// that share their size with an image of another format (said in a line),
// and reports what decoding everything reports.
TEST_F(FingerprintToolsTest,
       FileHoldsJpegIdentitiesAndOnlyCrossFormatSizesDecode) {
  cv::Mat frame;
  cv::resize(texturedImage(500, 64), frame, cv::Size(1040, 1008), 0, 0,
             cv::INTER_CUBIC);
  std::vector<uchar> jpeg, other;
  ASSERT_TRUE(cv::imencode(".jpg", frame, jpeg));
  ASSERT_TRUE(cv::imencode(".jpg", frame(cv::Rect(0, 0, 1024, 1008)), other));
  writeFile(dir_.path("a/frame.jpg"), std::string(jpeg.begin(), jpeg.end()));
  writeFile(dir_.path("b/other size.jpg"),
            std::string(other.begin(), other.end()));
  // A PNG of the frame's pixels: only pixels can compare it with the JPEG.
  cv::Mat pixels = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_TRUE(cv::imwrite(dir_.path("c/frame copy.png"), pixels));
  for (const char* name :
       {"a/frame.jpg", "b/other size.jpg", "c/frame copy.png"}) {
    sequence_.appendName(name);
  }
  ASSERT_TRUE(sequence_.write(dir_.path("seq.xml")));
  MakeFoldLabelsSettings plain;
  plain.folds = 4;
  ASSERT_EQ(labels(plain), 0) << log_;
  ASSERT_EQ(fingerprint("", "prints.csv"), 0) << log_;
  FingerprintFile file;
  ASSERT_TRUE(
      readFingerprintText(readFile(dir_.path("prints.csv")), file).ok());
  for (const FingerprintEntry& e : file.entries) {
    EXPECT_TRUE(e.print.decoded) << e.name;
    EXPECT_EQ(e.print.coefficients, e.name.find(".jpg") != std::string::npos)
        << e.name;
  }
  ASSERT_EQ(report("", "decoded"), 0) << log_;
  EXPECT_NE(log_.find("--- 1 JPEG decoded whole: an image known by its "
                      "pixels alone (of another format, or a JPEG decoded "
                      "whole) has the same size"),
            std::string::npos)
      << log_;
  ASSERT_EQ(report(dir_.path("prints.csv"), "cached"), 0) << log_;
  EXPECT_EQ(log_.find("decoded again"), std::string::npos) << log_;
  EXPECT_NE(log_.find("--- 1 JPEG decoded whole"), std::string::npos) << log_;
  const std::string decoded = readFile(dir_.path("decoded.json"));
  EXPECT_EQ(readFile(dir_.path("cached.json")), decoded);
  // The frame and its PNG copy are one exact group across their scenes.
  const auto json = nlohmann::json::parse(decoded);
  size_t exact = 0;
  for (const auto& fold : json["perFold"]) {
    exact += fold["exactDuplicateLeaks"]["count"].get<size_t>();
  }
  EXPECT_EQ(exact, 4u) << json.dump(1);  // 1-9 and the frame, both ways
}

// Parts that leave an image out or hold one twice are refused, naming the
// files and the image; so is a file that is no fingerprint file.
TEST_F(FingerprintToolsTest, PartsMustCoverTheSequenceOnce) {
  MakeFoldLabelsSettings plain;
  plain.folds = 4;
  ASSERT_EQ(labels(plain), 0) << log_;
  ASSERT_EQ(fingerprint("", "whole.csv"), 0) << log_;
  ASSERT_EQ(fingerprint("1/3", "p1.csv"), 0) << log_;
  ASSERT_EQ(fingerprint("3/3", "p3.csv"), 0) << log_;
  const std::string p1 = dir_.path("p1.csv"), p3 = dir_.path("p3.csv"),
                    whole = dir_.path("whole.csv");
  ASSERT_EQ(::mkfifo(dir_.path("fifo.csv").c_str(), 0644), 0);
  const struct {
    std::string files, error;
  } cases[] = {
      {p1 + "," + p3,
       "-E- no report made: fingerprint files " + p1 + ", " + p3 +
           " do not cover the 16 images they were made for: part 2 of 3 is "
           "missing; resubmit it with --array=2\n"},
      {whole + "," + p1,
       "-E- no report made: fingerprint files " + whole + ", " + p1 +
           " do not cover the 16 images they were made for once: image 0, "
           "\"a/0.png\" is in both " +
           whole + " (part 1/1) and " + p1 + " (part 1/3)\n"},
      {dir_.path("seq.xml"),
       "-E- no report made: cannot read fingerprint file " +
           dir_.path("seq.xml") + ": line 1 is not"},
      {dir_.path("none.csv"),
       "-E- no report made: cannot read fingerprint file " +
           dir_.path("none.csv") + ": No such file or directory\n"},
      // Refused, not waited on for ever.
      {dir_.path("fifo.csv"),
       "-E- no report made: cannot read fingerprint file " +
           dir_.path("fifo.csv") + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.files, "r"), 1) << c.files;
    EXPECT_EQ(log_.substr(0, c.error.size()), c.error) << c.files;
    EXPECT_FALSE(exists(dir_.path("r.json"))) << c.files;
  }
}

// The parts named by their directory or by a list file give the report of
// the whole; the list takes names holding commas, CRLF lines and blank ones;
// what names no file is refused, naming it.
// No output of the duplicate tools replaces what the run reads: a
// fingerprint file (also one named by a list file, and the list file
// itself), or an image of the sequence (also through a link).  Each is
// refused before anything is written and is left as it was.
TEST_F(FingerprintToolsTest, OutputsOverTheirInputsAreRefused) {
  MakeFoldLabelsSettings plain;
  plain.folds = 4;
  ASSERT_EQ(labels(plain), 0) << log_;
  ASSERT_EQ(fingerprint("", "p.csv"), 0) << log_;
  writeFile(dir_.path("list.txt"), dir_.path("p.csv") + "\n");
  ASSERT_EQ(::symlink(dir_.path("b/5.png").c_str(), dir_.path("l.png").c_str()),
            0);
  const std::string p = dir_.path("p.csv");
  auto foldReport = [&](const std::string& prints, const std::string& name) {
    FoldReportSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.foldLabels = dir_.path("labels.txt");
    s.report = dir_.path(name);
    s.duplicates = true;
    s.perImage = true;
    s.threads = 2;
    s.fingerprints = prints;
    ConsoleOut out;
    return runFoldReport(s, out);
  };
  auto makeFoldLabels = [&](const std::string& prints,
                            const std::string& name) {
    MakeFoldLabelsSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.foldLabels = dir_.path(name);
    s.folds = 2;
    s.duplicates = !prints.empty();
    s.fingerprints = prints;
    ConsoleOut out;
    return runMakeFoldLabels(s, out);
  };
  auto fingerprintImages = [&](const std::string&, const std::string& name) {
    FingerprintImagesSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.fingerprints = dir_.path(name);
    ConsoleOut out;
    return runFingerprintImages(s, out);
  };
  using Run = std::function<int(const std::string&, const std::string&)>;
  const struct {
    Run run;
    std::string prints, output, victim, input;
  } cases[] = {
      {foldReport, p, "p", "p.csv", "p.csv"},
      {foldReport, "@" + dir_.path("list.txt"), "p", "p.csv", "p.csv"},
      {foldReport, "", "b/4", "b/4.png", "b/4.png"},
      {makeFoldLabels, p, "p.csv", "p.csv", "p.csv"},
      {makeFoldLabels, "@" + dir_.path("list.txt"), "list.txt", "list.txt",
       "list.txt"},
      {makeFoldLabels, "", "a/0.png", "a/0.png", "a/0.png"},
      {fingerprintImages, "", "a/1.png", "a/1.png", "a/1.png"},
      {fingerprintImages, "", "l.png", "b/5.png", "b/5.png"},
  };
  for (const auto& c : cases) {
    const std::string before = readFile(dir_.path(c.victim));
    ::testing::internal::CaptureStderr();
    const int status = c.run(c.prints, c.output);
    log_ = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.output << "\n" << log_;
    // The image's path as the sequence gives it (the test's directory
    // ends in "/" already).
    const std::string shown = log_.substr(0, log_.find('\n'));
    EXPECT_NE(shown.find(" is the input "), std::string::npos) << log_;
    EXPECT_EQ(shown.substr(shown.size() - c.input.size() - 1), "/" + c.input)
        << c.output << "\n"
        << log_;
    EXPECT_EQ(readFile(dir_.path(c.victim)), before) << c.output;
  }
}

// An image rewritten in place at the same size while it is decoded, its
// modification time as before (a coarse clock's tick leaves it so): its
// entry is made from the bytes the file holds in the end, under their
// stamp, never from the earlier bytes under the later stamp.
TEST_F(FingerprintToolsTest, ImageRewrittenWhileDecodedGetsNoStaleEntry) {
  ASSERT_EQ(::mkdir(dir_.path("bmp").c_str(), 0755), 0);
  std::vector<unsigned char> first, second;
  ASSERT_TRUE(cv::imencode(".bmp", texturedImage(300, 40), first));
  ASSERT_TRUE(cv::imencode(".bmp", texturedImage(301, 40), second));
  ASSERT_EQ(first.size(), second.size());
  const std::string image = dir_.path("bmp/x.bmp");
  writeFile(image, std::string(first.begin(), first.end()));
  // Written long ago, as far as its time says.
  const timespec old[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), old, 0), 0);
  writeFile(dir_.path("bmp.xml"), sequenceFile(dir_.path("bmp"), {"x.bmp"}));
  auto run = [&](const std::string& name) {
    FingerprintImagesSettings s;
    s.imageSeq = dir_.path("bmp.xml");
    s.fingerprints = dir_.path(name);
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFingerprintImages(s, out);
    log_ = ::testing::internal::GetCapturedStderr();
    FingerprintFile file;
    EXPECT_TRUE(readFingerprintText(readFile(dir_.path(name)), file).ok());
    EXPECT_EQ(status, 0) << log_;
    return file;
  };
  int calls = 0;
  setAfterDecodeHookForTesting([&] {
    if (calls++ > 0) return;
    writeFile(image, std::string(second.begin(), second.end()));
    ::utimensat(AT_FDCWD, image.c_str(), old, 0);
  });
  const FingerprintFile during = run("during.csv");
  setAfterDecodeHookForTesting({});
  const FingerprintFile after = run("after.csv");
  ASSERT_EQ(during.entries.size(), 1u);
  ASSERT_EQ(after.entries.size(), 1u);
  const FingerprintEntry& e = during.entries[0];
  EXPECT_GT(calls, 1) << "decoded once only";
  EXPECT_EQ(e.stamp, fileStamp(image));
  EXPECT_EQ(e.print.difference, after.entries[0].print.difference);
  EXPECT_EQ(e.print.exact, after.entries[0].print.exact);
}

TEST_F(FingerprintToolsTest, PartsNamedByDirectoryOrListFile) {
  MakeFoldLabelsSettings plain;
  plain.folds = 4;
  ASSERT_EQ(labels(plain), 0) << log_;
  ASSERT_EQ(::mkdir(dir_.path("prints").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.path("empty").c_str(), 0755), 0);
  for (const char* k : {"1", "2", "3"}) {
    const std::string name = k == std::string("2")
                                 ? "prints/p,2.csv"
                                 : std::string("prints/p") + k + ".csv";
    ASSERT_EQ(fingerprint(std::string(k) + "/3", name), 0) << log_;
  }
  // Neither is a part: a hidden writer's temporary, a file of another kind.
  writeFile(dir_.path("prints/.tobrik-partial-1-abcdef.csv"), "junk");
  writeFile(dir_.path("prints/notes.txt"), "junk");
  writeFile(dir_.path("list.txt"), dir_.path("prints/p3.csv") + "\r\n\n" +
                                       dir_.path("prints/p,2.csv") + "\n" +
                                       dir_.path("prints/p1.csv"));
  writeFile(dir_.path("blank.txt"), "\n\r\n");
  ASSERT_EQ(report("", "decoded"), 0) << log_;
  ASSERT_EQ(report(dir_.path("prints"), "fromDirectory"), 0) << log_;
  EXPECT_EQ(log_.find("decoded again"), std::string::npos) << log_;
  ASSERT_EQ(report("@" + dir_.path("list.txt"), "fromList"), 0) << log_;
  EXPECT_EQ(log_.find("decoded again"), std::string::npos) << log_;
  for (const char* ext : {".json", ".png"}) {
    const std::string decoded = readFile(dir_.path("decoded") + ext);
    EXPECT_EQ(readFile(dir_.path("fromDirectory") + ext), decoded) << ext;
    EXPECT_EQ(readFile(dir_.path("fromList") + ext), decoded) << ext;
  }

  const struct {
    std::string given, error;
  } cases[] = {
      {"@" + dir_.path("none.txt"),
       "-E- no report made: cannot read fingerprint list " +
           dir_.path("none.txt") + ": No such file or directory\n"},
      {"@" + dir_.path("blank.txt"), "-E- no report made: fingerprint list " +
                                         dir_.path("blank.txt") +
                                         " names no file\n"},
      {dir_.path("empty"), "-E- no report made: fingerprint directory " +
                               dir_.path("empty") + " holds no .csv file\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.given, "r"), 1) << c.given;
    EXPECT_EQ(log_, c.error) << c.given;
    EXPECT_FALSE(exists(dir_.path("r.json"))) << c.given;
  }
}

// A directory's parts come in the order of their numbers, whatever their
// width or the order the file system lists them in.
TEST(FingerprintFileListTest, DirectoryPartsInNumberOrder) {
  ScratchDir dir;
  const std::vector<std::string> names = {"p10.csv",   "p2.csv", "p1.csv",
                                          "p002b.csv", "q.csv",  "p02.csv"};
  for (const std::string& name : names) writeFile(dir.path(name), "");
  std::vector<std::string> paths;
  ASSERT_TRUE(
      fingerprintFileList(dir.path("") + "," + dir.path("p1.csv"), paths));
  std::vector<std::string> expected;
  for (const char* name :
       {"p1.csv", "p02.csv", "p2.csv", "p002b.csv", "p10.csv", "q.csv"}) {
    expected.push_back(dir.path(name));
  }
  expected.push_back(dir.path("p1.csv"));
  EXPECT_EQ(paths, expected);
}

// makeFoldLabels -duplicates without a group limit puts the copy's scene and
// its original's in one group, so foldReport at the same distance finds no
// leak; the black frames of a/ and c/ join nothing.  More folds than groups
// is refused.
TEST_F(FingerprintToolsTest, GroupedFoldsLeakNoDuplicate) {
  MakeFoldLabelsSettings grouped;
  grouped.folds = 2;
  grouped.duplicates = true;
  grouped.threads = 2;
  grouped.maxGroupShare = 1;
  std::string table;
  ASSERT_EQ(labels(grouped, &table), 0) << log_;
  EXPECT_NE(table.find("duplicates: 3 scenes joined into 1 group (exact or "
                       "near duplicates at most 4 bits apart), 2 groups in "
                       "all\nlargest group: 3 scenes, 12 images, 75.0% of all "
                       "(limit: none), first joined by image 0, "
                       "\"a/0.png\" and image 4, \"b/4.png\""),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("2 blank and 0 undecodable images joined nothing"),
            std::string::npos)
      << table;
  ASSERT_EQ(report("", "r", &table), 0) << log_;
  const auto json = nlohmann::json::parse(readFile(dir_.path("r.json")));
  for (const auto& fold : json["perFold"]) {
    EXPECT_EQ(fold["exactDuplicateLeaks"]["count"], 0) << json.dump(1);
    EXPECT_EQ(fold["nearDuplicateLeaks"]["count"], 0) << json.dump(1);
    EXPECT_EQ(fold["blankTestImages"], 0) << "both in one fold";
  }
  EXPECT_NE(table.find("blank images: 2, in no pair; blank test images "
                       "beside blank training images, by fold: 0 0\n"),
            std::string::npos)
      << table;

  grouped.folds = 3;
  ASSERT_EQ(labels(grouped), 1);
  EXPECT_EQ(log_.substr(0, 150),
            std::string("-E- cannot make 3 folds: the 4 scenes of the image "
                        "sequence make only 2 groups once scenes with exact "
                        "or near duplicate images (at most 4 bits apart) "
                        "are joined")
                .substr(0, 150));
}

// The group of a scene follows every pair, also through a third scene, and
// the pair named is the first by index whatever the threads.
TEST(DuplicateGroupsTest, JoinedThroughChainsNotBlanks) {
  // Images 0..7 in scenes 0,0,1,2,3,3,4,5.
  const std::vector<size_t> sceneOf{0, 0, 1, 2, 3, 3, 4, 5};
  const std::vector<size_t> sizes{2, 1, 1, 2, 1, 1};
  std::vector<ImageFingerprint> prints(8);
  for (size_t i = 0; i < 8; ++i) {
    prints[i] = ImageFingerprint{i + 1, 0x0f0f0f0f0f0f0f0fu * i, true, {}};
  }
  prints[3].difference = prints[1].difference ^ 0b11;  // 1-3: near, 2 bits
  prints[5] = prints[3];                               // 3-5: exact
  prints[6].blank = prints[7].blank = true;            // equal, but blank
  prints[7].exact = prints[6].exact;
  prints[7].difference = prints[6].difference;
  for (unsigned threads : {1u, 3u}) {
    DuplicateGroups g;
    ASSERT_TRUE(groupScenesByDuplicates(prints, sceneOf, sizes, 4, threads, g));
    EXPECT_EQ(g.groupOf, (std::vector<size_t>{0, 1, 0, 0, 2, 3}));
    EXPECT_EQ(g.groups, 4u);
    EXPECT_EQ(g.joinedScenes, 3u);
    EXPECT_EQ(g.largestScenes, 3u);
    EXPECT_EQ(g.largestImages, 5u);
    EXPECT_EQ(g.pairFirst, 1u);
    EXPECT_EQ(g.pairSecond, 3u);
    EXPECT_EQ(g.pairDistance, 2);
    EXPECT_EQ(g.blank, 2u);
  }
}

// Runs `command` in the shell within `folder`; returns its exit status, with
// what it wrote on standard error in `said`.
int runIn(const std::string& folder, const std::string& command,
          std::string& said) {
  const std::string full =
      "cd '" + folder + "' && " + command + " >/dev/null 2>stderr.txt";
  const int status = std::system(full.c_str());
  said = readFile(folder + "/stderr.txt");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A sequence listed from a relative folder and used from another one finds
// none of its images: each tool that decodes stops with status 1 and names
// the path it tried and the folder it was taken against.  -absolute makes a
// file that reads from anywhere; some images missing is a warning with the
// path.
TEST(NothingDecodedTest, RelativeDirectoryReadFromAnotherFolderIsAnError) {
  ScratchDir dir;
  for (const char* d : {"work", "work/imgs", "work/imgs/a", "work/imgs/b"}) {
    ASSERT_EQ(::mkdir(dir.path(d).c_str(), 0755), 0) << d;
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(std::string("work/imgs/") + "ab"[i / 2] +
                                     "/" + std::to_string(i) + ".png"),
                            texturedImage(300 + static_cast<uint64_t>(i), 32)));
  }
  const std::string work = dir.path("work"), top = dir.path();
  std::string said;
  ASSERT_EQ(runIn(work, std::string(MAKEIMAGESEQUENCE_EXE) + " imgs ../rel.xml",
                  said),
            0)
      << said;
  ASSERT_EQ(runIn(work,
                  std::string(MAKEIMAGESEQUENCE_EXE) +
                      " -absolute ./imgs/ ../abs.xml",
                  said),
            0)
      << said;
  EXPECT_NE(readFile(dir.path("rel.xml")).find("dir=\"imgs\""),
            std::string::npos);
  EXPECT_NE(readFile(dir.path("abs.xml")).find("dir=\"" + work + "/imgs\""),
            std::string::npos)
      << readFile(dir.path("abs.xml"));
  const std::string labels = std::string(MAKEFOLDLABELS_EXE) + " -folds 2 ";
  ASSERT_EQ(runIn(top, labels + "rel.xml labels.txt", said), 0) << said;
  const struct {
    std::string command, output;
  } tools[] = {
      {labels + "-duplicates rel.xml dup.txt", "dup.txt"},
      {std::string(FINGERPRINTIMAGES_EXE) + " rel.xml prints.csv",
       "prints.csv"},
      {std::string(FOLDREPORT_EXE) + " -duplicates rel.xml labels.txt report",
       "report.json"},
  };
  const std::string relative =
      "the sequence's directory \"imgs/\" is taken relative to the current "
      "folder \"" +
      top + "\"";
  for (const auto& [tool, output] : tools) {
    EXPECT_EQ(runIn(top, tool, said), 1) << tool << "\n" << said;
    EXPECT_NE(said.find("-E- "), std::string::npos) << tool << "\n" << said;
    EXPECT_NE(said.find("none of the 4 images could be decoded: the first, "
                        "image 0, \"a/0.png\", read from \"imgs/a/0.png\": "
                        "No such file or directory; " +
                        relative),
              std::string::npos)
        << tool << "\n"
        << said;
    EXPECT_FALSE(exists(dir.path(output))) << tool;
    // From the folder it was made in, or stored absolute, it decodes.
    std::string absolute = tool;
    absolute.replace(absolute.find("rel.xml"), 7, "abs.xml");
    EXPECT_EQ(runIn(top, absolute, said), 0) << absolute << "\n" << said;
    std::string inWork = tool;
    inWork.replace(inWork.find("rel.xml"), 7, "../rel.xml");
    if (inWork.find("labels.txt") != std::string::npos) {
      inWork.replace(inWork.find("labels.txt"), 10, "../labels.txt");
    }
    EXPECT_EQ(runIn(work, inWork, said), 0) << inWork << "\n" << said;
  }
  // Some missing: a warning that names the path tried.
  ASSERT_EQ(::unlink(dir.path("work/imgs/b/3.png").c_str()), 0);
  EXPECT_EQ(
      runIn(work, std::string(FINGERPRINTIMAGES_EXE) + " ../rel.xml p.csv",
            said),
      0)
      << said;
  EXPECT_NE(said.find("-W- 1 image cannot be decoded and is written as such "
                      "(image 3, \"b/3.png\", read from \"imgs/b/3.png\": No "
                      "such file or directory; the sequence's directory "
                      "\"imgs/\" is taken relative to the current folder \"" +
                      work + "\")"),
            std::string::npos)
      << said;
  EXPECT_EQ(runIn(work,
                  std::string(FOLDREPORT_EXE) +
                      " -duplicates ../rel.xml ../labels.txt r",
                  said),
            0)
      << said;
  EXPECT_NE(said.find("image 3, \"b/3.png\", read from \"imgs/b/3.png\": No "
                      "such file or directory"),
            std::string::npos)
      << said;
  // A part none of whose images decodes is written (the other part
  // decodes); parts from the wrong folder are written too, and the merge
  // of them stops.
  ASSERT_EQ(::unlink(dir.path("work/imgs/a/1.png").c_str()), 0);
  const std::string part = std::string(FINGERPRINTIMAGES_EXE) + " -part ";
  const std::string merge = std::string(FOLDREPORT_EXE) + " -duplicates ";
  for (const char* k : {"1", "2"}) {
    EXPECT_EQ(runIn(work, part + k + "/2 ../rel.xml w" + k + ".csv", said), 0)
        << said;
    EXPECT_EQ(runIn(top, part + k + "/2 rel.xml t" + k + ".csv", said), 0)
        << said;
  }
  EXPECT_EQ(runIn(work,
                  merge + "-fingerprints w1.csv,w2.csv ../rel.xml "
                          "../labels.txt w",
                  said),
            0)
      << said;
  EXPECT_EQ(
      runIn(top, merge + "-fingerprints t1.csv,t2.csv rel.xml labels.txt t",
            said),
      1)
      << said;
  EXPECT_NE(said.find("none of the 4 images could be decoded"),
            std::string::npos)
      << said;
}

// Copies turned and mirrored on disk, in scenes of their own: with
// -anyOrientation the duplicates file names each pair's orientation (as the
// copy was made), makeFoldLabels joins them, fingerprint files made with the
// option give the same report; without it none is a pair, and files made
// without it are refused for a search with it.
TEST(AnyOrientationTest, TurnedAndMirroredCopiesArePairsNamedSo) {
  ScratchDir dir;
  const cv::Mat original = [] {
    cv::Mat m;
    cv::resize(texturedImage(41, 64), m, cv::Size(160, 120), 0, 0,
               cv::INTER_CUBIC);
    return m;
  }();
  const auto turned = [&](int code) {
    cv::Mat m = original.clone();
    if (code >= 4) cv::flip(m, m, 1);
    static const int kTurns[] = {-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                 cv::ROTATE_90_COUNTERCLOCKWISE};
    if (code % 4 != 0) cv::rotate(m, m, kTurns[code % 4]);
    return m;
  };
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  std::string labels = "9 2\n";
  for (int code = 0; code < kOrientations; ++code) {
    const std::string scene = "s" + std::to_string(code);
    ASSERT_EQ(::mkdir(dir.path(scene).c_str(), 0755), 0);
    ASSERT_TRUE(cv::imwrite(dir.path(scene + "/copy.png"), turned(code)));
    sequence.appendName(scene + "/copy.png");
    labels += std::to_string(code) + " " + std::to_string(code) + " " +
              std::to_string(code) + " 1 " + std::to_string(code % 2 + 1) +
              "\n";
  }
  // Another picture, in no pair either way.
  ASSERT_EQ(::mkdir(dir.path("other").c_str(), 0755), 0);
  ASSERT_TRUE(cv::imwrite(dir.path("other/x.png"), texturedImage(42, 96)));
  sequence.appendName("other/x.png");
  labels += "8 8 8 1 1\n";
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  writeFile(dir.path("labels.txt"), labels);
  const auto report = [&](bool any, const std::string& files,
                          const std::string& name, std::string& log) {
    FoldReportSettings s;
    s.imageSeq = dir.path("seq.xml");
    s.foldLabels = dir.path("labels.txt");
    s.report = dir.path(name);
    s.duplicates = true;
    s.anyOrientation = any;
    s.fingerprints = files;
    s.threads = 2;
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFoldReport(s, out);
    log = ::testing::internal::GetCapturedStderr();
    return status;
  };
  std::string log;
  ASSERT_EQ(report(false, "", "plain", log), 0) << log;
  EXPECT_EQ(readFile(dir.path("plain.duplicates.csv")).find("\nnear,"),
            std::string::npos)
      << readFile(dir.path("plain.duplicates.csv"));
  ASSERT_EQ(report(true, "", "any", log), 0) << log;
  // Groups 1 to 9 are the images in order; the copy of code k is group k+1.
  const std::string csv = readFile(dir.path("any.duplicates.csv"));
  for (int code = 1; code < kOrientations; ++code) {
    const size_t at = csv.find("\nnear,1,,," + std::to_string(code + 1) + ",");
    ASSERT_NE(at, std::string::npos) << code << "\n" << csv;
    const std::string row = csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
    EXPECT_EQ(row.substr(row.rfind(',') + 1),
              orientationName(static_cast<Orientation>(code)))
        << row;
  }
  EXPECT_EQ(csv.find(",9,"), std::string::npos) << "the other picture\n" << csv;
  const auto json = nlohmann::json::parse(readFile(dir.path("any.json")));
  bool named = false;
  for (const auto& fold : json["perFold"]) {
    for (const auto& pair : fold["nearDuplicateLeaks"]["first"]) {
      if (pair["testIndex"] == 0 && pair["trainIndex"] == 1) {
        named = pair["orientation"] == "turned 90";
      }
    }
  }
  EXPECT_TRUE(named) << json.dump(1);

  // The same from fingerprint files made with the option; refused from
  // files made without it.
  for (bool any : {true, false}) {
    FingerprintImagesSettings f;
    f.imageSeq = dir.path("seq.xml");
    f.fingerprints = dir.path(any ? "any.csv" : "plain.csv");
    f.anyOrientation = any;
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(runFingerprintImages(f, out), 0);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(
      readFile(dir.path("any.csv")).find("of 9 images, any orientation\n"),
      std::string::npos);
  ASSERT_EQ(report(true, dir.path("any.csv"), "fromFile", log), 0) << log;
  EXPECT_EQ(readFile(dir.path("fromFile.duplicates.csv")), csv);
  EXPECT_EQ(report(true, dir.path("plain.csv"), "refused", log), 1);
  EXPECT_NE(log.find("was made without -anyOrientation"), std::string::npos)
      << log;
  ASSERT_EQ(report(false, dir.path("any.csv"), "plainFromFile", log), 0);
  EXPECT_EQ(readFile(dir.path("plainFromFile.duplicates.csv")),
            readFile(dir.path("plain.duplicates.csv")));

  // makeFoldLabels joins the eight scenes into one group.
  MakeFoldLabelsSettings m;
  m.imageSeq = dir.path("seq.xml");
  m.foldLabels = dir.path("folds.txt");
  m.folds = 2;
  m.duplicates = true;
  m.anyOrientation = true;
  m.maxGroupShare = 1.0;
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runMakeFoldLabels(m, out), 0)
      << ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.text().find("8 scenes joined into 1 group"), std::string::npos)
      << out.text();
}

// Copies cut down to their centre (3% and 10% off every side) are near
// pairs of their original through its crop hashes, named for which of the
// two is the cut one; a picture of its own is in no pair.
TEST(CroppedCopyTest, CutCopiesArePairsOfTheirOriginal) {
  ScratchDir dir;
  cv::Mat original;
  cv::resize(texturedImage(51, 64), original, cv::Size(400, 320), 0, 0,
             cv::INTER_CUBIC);
  const auto cut = [&](double share) {
    const int dx = static_cast<int>(std::lround(400 * share));
    const int dy = static_cast<int>(std::lround(320 * share));
    return original(cv::Rect(dx, dy, 400 - 2 * dx, 320 - 2 * dy)).clone();
  };
  const struct {
    const char* name;
    cv::Mat image;
  } files[] = {
      {"a/cut3.png", cut(0.03)},
      {"b/original.png", original},
      {"c/cut10.png", cut(0.10)},
      {"d/other.png", texturedImage(52, 200)},
  };
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const auto& f : files) {
    ::mkdir(dir.path(std::string(f.name).substr(0, 1)).c_str(), 0755);
    ASSERT_TRUE(cv::imwrite(dir.path(f.name), f.image));
    sequence.appendName(f.name);
  }
  std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, 2);
  completeExactPrints(sequence, prints, exactCandidates(prints), 2);
  const Split split = [] {
    Split s;
    s.folds = 4;
    for (int k = 0; k < 4; ++k) s.addScene(k, k, {k});
    return s;
  }();
  DuplicateReport report;
  ASSERT_TRUE(findDuplicateLeaks(sequence, prints, split, 4, 2, report));
  std::set<std::tuple<size_t, size_t, std::string>> found;
  for (const FoldDuplicates& fold : report.perFold) {
    for (const DuplicatePair& p : fold.near.first) {
      found.emplace(p.testIndex, p.trainIndex, orientationName(p.orientation));
    }
  }
  // Test 0 (cut) against training 1 (original): the original is the cut
  // one uncropped; and the other way round.
  const std::set<std::tuple<size_t, size_t, std::string>> expected = {
      {0, 1, "uncropped"},
      {1, 0, "cropped"},
      {1, 2, "cropped"},
      {2, 1, "uncropped"}};
  for (const auto& e : expected) {
    EXPECT_EQ(found.count(e), 1u)
        << std::get<0>(e) << " " << std::get<1>(e) << " " << std::get<2>(e);
  }
  for (const auto& f : found) {
    EXPECT_NE(std::get<0>(f), 3u);
    EXPECT_NE(std::get<1>(f), 3u);
  }
}

// The README's Python difference hash gives the fingerprint file's on every
// path to the grey picture: colour, grey, 16-bit and transparent PNGs,
// pictures below 9 x 8 blocks and above, pictures narrower or lower than the
// grid, JPEGs read through their coefficients and one too small for that, a
// format through OpenCV.
TEST(ReadmeDifferenceHashTest, PythonReproducesTheFile) {
  if (!havePython3("numpy, cv2")) {
    GTEST_SKIP() << "/usr/bin/python3 without numpy and cv2 (python3-numpy, "
                    "python3-opencv)";
  }
  ScratchDir dir;
  cv::Mat icon(40, 30, CV_8UC4, cv::Scalar(200, 30, 90, 0));
  cv::circle(icon, cv::Point(14, 22), 11, cv::Scalar(20, 220, 60, 255), -1);
  cv::GaussianBlur(icon, icon, cv::Size(5, 5), 0);  // partial alpha at edges
  cv::Mat opaque, grey, deep, deepAlpha;
  cv::cvtColor(texturedImage(7, 50), opaque, cv::COLOR_BGR2BGRA);
  cv::cvtColor(texturedImage(8, 70), grey, cv::COLOR_BGR2GRAY);
  texturedImage(9, 45).convertTo(deep, CV_16UC3, 257.0, 3);
  icon.convertTo(deepAlpha, CV_16UC4, 257.0);
  const auto photo = [](uint64_t seed, int width, int height) {
    cv::Mat image;
    cv::resize(texturedImage(seed, 64), image, cv::Size(width, height), 0, 0,
               cv::INTER_CUBIC);
    return image;
  };
  const struct {
    const char* name;
    cv::Mat image;
  } files[] = {
      {"colour.png", texturedImage(1, 64)},
      {"odd size.png", photo(2, 37, 23)},
      {"odd blocks.png", photo(12, 203, 77)},
      {"black.png", cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(0))},
      {"icon.png", icon},
      {"opaque rgba.png", opaque},
      {"grey.png", grey},
      {"deep.png", deep},
      {"deep alpha.png", deepAlpha},
      {"tiny.jpg", photo(11, 60, 50)},
      {"small.jpg", photo(3, 120, 90)},
      {"half.jpg", photo(4, 200, 150)},
      {"quarter.jpg", photo(5, 600, 401)},
      {"eighth.jpg", photo(6, 1100, 1030)},
      {"bitmap.bmp", photo(10, 33, 19)},
      {"banner.png", photo(13, 120, 5)},
      {"strip.png", photo(14, 7, 60)},
      {"line.png", photo(15, 300, 1)},
      {"dot.png", photo(16, 2, 3)},
  };
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const auto& f : files) {
    ASSERT_TRUE(cv::imwrite(dir.path(f.name), f.image)) << f.name;
    sequence.appendName(f.name);
  }
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  FingerprintImagesSettings settings;
  settings.imageSeq = dir.path("seq.xml");
  settings.fingerprints = dir.path("prints.csv");
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runFingerprintImages(settings, out), 0)
      << ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStderr();
  const std::string hash = readmePython("### The difference hash");
  const std::string reader = readmePython("## fingerprintImages");
  ASSERT_NE(hash.find("def difference_hash"), std::string::npos);
  std::string script = hash.substr(0, hash.rfind("print(")) + reader;
  script +=
      "wrong = 0\n"
      "for row in rows:\n"
      "    mine = difference_hash(row['name'])\n"
      "    if mine != row['difference'] or not row['decoded']:\n"
      "        wrong += 1\n"
      "        print(row['name'], '%016x' % mine, '%016x' % "
      "row['difference'])\n"
      "print(len(rows), 'images', wrong, 'wrong')\n";
  std::string printed;
  ASSERT_EQ(runPython3(dir.path(), script, printed), 0) << printed;
  EXPECT_EQ(printed, std::to_string(std::size(files)) + " images 0 wrong\n");
}

// The codecs' own messages (libpng's, libjpeg's) reach standard error only
// in the one warning that sums them up, after the progress; a truncated
// JPEG that the codec decodes with a message counts as decoded.
TEST_F(FingerprintToolsTest, CodecMessagesMakeOneWarning) {
  std::vector<uchar> jpeg, png;
  ASSERT_TRUE(cv::imencode(".jpg", texturedImage(300, 64), jpeg));
  ASSERT_TRUE(cv::imencode(".png", texturedImage(301, 64), png));
  const std::string jpegBytes(jpeg.begin(), jpeg.end());
  const std::string pngBytes(png.begin(), png.end());
  const std::string cut = jpegBytes.substr(0, jpegBytes.size() * 2 / 3);
  // A text chunk whose CRC is wrong: libpng warns and drops the chunk.
  std::string badCrc = pngBytes;
  badCrc.insert(33, std::string("\0\0\0\x07tEXtTitle\0xWRNG", 19));
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"d/cut.jpg", cut},
      {"d/ended.jpg", cut + "\xFF\xD9"},
      {"d/crc.png", badCrc},
      {"d/half.png", pngBytes.substr(0, pngBytes.size() / 2)},
  };
  tbkImageSequence input;
  input.setDirectory(sequence_.getDirectory());
  input.appendNames(sequence_, 0, 12);
  for (const auto& d : damaged) {
    writeFile(dir_.path(d.name), d.bytes);
    input.appendName(d.name);
  }
  ASSERT_TRUE(input.write(dir_.path("seq.xml")));
  const auto codecLines = [this] {
    std::vector<std::string> lines;
    std::istringstream in(log_);
    for (std::string line; std::getline(in, line);) {
      for (const char* word : {"libpng", "libjpeg", "Corrupt JPEG", "JPEG"}) {
        if (line.find(word) != std::string::npos) {
          lines.push_back(line);
          break;
        }
      }
    }
    return lines;
  };
  const std::string summary =
      "-W- the image codecs reported on 4 images (image 12, \"d/cut.jpg\": "
      "libjpeg: the data ends before the image does (rows ";
  ASSERT_EQ(fingerprint("", "prints.csv"), 0) << log_;
  std::vector<std::string> lines = codecLines();
  ASSERT_EQ(lines.size(), 1u) << log_;
  EXPECT_EQ(lines[0].substr(0, summary.size()), summary) << lines[0];
  for (const char* said :
       {"image 13, \"d/ended.jpg\": libjpeg warning: Corrupt JPEG data: "
        "premature end of data segment",
        "image 14, \"d/crc.png\": libpng warning: tEXt: CRC error",
        "image 15, \"d/half.png\": libpng error: "}) {
    EXPECT_NE(lines[0].find(said), std::string::npos) << lines[0];
  }
  // Only the half PNG is undecodable; both truncated JPEGs are decoded.
  EXPECT_NE(log_.find(": 16 images of 16 (part 1/1), 2 blank, 1 not decoded"),
            std::string::npos)
      << log_;

  MakeFoldLabelsSettings grouped;
  grouped.folds = 2;
  grouped.duplicates = true;
  grouped.threads = 3;
  std::string table;
  ASSERT_EQ(labels(grouped, &table), 0) << log_;
  lines = codecLines();
  ASSERT_EQ(lines.size(), 1u) << log_;
  EXPECT_EQ(lines[0].substr(0, summary.size()), summary) << lines[0];
  EXPECT_NE(table.find("2 blank and 1 undecodable images joined nothing"),
            std::string::npos)
      << table;

  ASSERT_EQ(report("", "r", &table), 0) << log_;
  lines = codecLines();
  ASSERT_EQ(lines.size(), 1u) << log_;
  EXPECT_EQ(lines[0].substr(0, summary.size()), summary) << lines[0];
  EXPECT_NE(log_.find("1 image cannot be decoded and is left out (image 15, "
                      "\"d/half.png\", read from \"" +
                      dir_.path() + "//d/half.png" +
                      "\": unknown format or damaged data)"),
            std::string::npos)
      << log_;
}

// The Python lines of the README read a fingerprint file.
TEST_F(FingerprintToolsTest, ReadmePythonReadsTheFile) {
  if (!havePython3()) GTEST_SKIP() << "no python3";
  const std::string lines = readmePython("## fingerprintImages");
  // The README's lines open prints.csv by that name, and Python runs in the scratch directory, so
  // the file written below must be called the same.
  ASSERT_NE(lines.find("prints.csv"), std::string::npos)
      << "the README's Python lines";
  ASSERT_EQ(fingerprint("2/3", "prints.csv"), 0) << log_;
  std::string printed;
  // The added print uses the names part, images and rows, which the README's lines must define.
  // rows[1] is image 4 and rows[3] is image 10. hex() accepts integers only, so it shows that the
  // exact hash was converted from text, and cutting to "0x" keeps the hash itself out of the test.
  ASSERT_EQ(
      runPython3(dir_.path(),
                 lines + "\nprint(part, images, len(rows), rows[1]['name'], "
                         "rows[0]['blank'], rows[3]['blank'], "
                         "hex(rows[0]['exact'])[:2])\n",
                 printed),
      0)
      << printed;
  // Part 2/3: images 1, 4, 7, 10, 13; 10 is a black frame.
  EXPECT_EQ(printed, "2/3 16 5 b/4.png False True 0x\n");
}

}  // namespace

}  // namespace tobrik
