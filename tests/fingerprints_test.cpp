// Fingerprints made once: blank images, the fingerprint file, the tool that
// writes it, the searches that take it, and makeFoldLabels -duplicates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "consoleOut.h"
#include "duplicateGroups.h"
#include "fingerprintFile.h"
#include "fingerprintImages.h"
#include "foldReport.h"
#include "imageFingerprint.h"
#include "makeFoldLabels.h"
#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

TEST(BlankImageTest, EveryPixelEqualToTheFirstInAllChannels) {
  cv::Mat oneGrey(5, 7, CV_8UC3, cv::Scalar(9, 9, 9));
  oneGrey.at<cv::Vec3b>(4, 6)[2] = 10;
  cv::Mat roi =
      cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0))(cv::Rect(1, 1, 3, 3));
  roi.setTo(cv::Scalar(1, 2, 3));  // a view with a stride, of one colour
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

// An icon drawn only in alpha decodes (as colour) black: blank, as a black
// frame; a picture is not.
TEST(BlankImageTest, AlphaOnlyIconsAreBlankOnceDecoded) {
  ScratchDir dir;
  cv::Mat icon(32, 32, CV_8UC4, cv::Scalar::all(0));
  cv::circle(icon, cv::Point(16, 16), 9, cv::Scalar(0, 0, 0, 255), -1);
  ASSERT_TRUE(cv::imwrite(dir.path("icon.png"), icon));
  ASSERT_TRUE(cv::imwrite(dir.path("photo.png"), texturedImage(3, 32)));
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  sequence.appendName("icon.png");
  sequence.appendName("photo.png");
  const auto prints = fingerprintSequence(sequence, 1);
  ASSERT_TRUE(prints[0].decoded && prints[1].decoded);
  EXPECT_TRUE(prints[0].blank);
  EXPECT_FALSE(prints[1].blank);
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
      e.print.exactKnown = true;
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
            "# tobrik fingerprints 2 part 2/3 of 7 images");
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
  // An exact hash left to the reader reads back as not made.
  EXPECT_TRUE(back.entries[0].print.exactKnown);
  EXPECT_EQ(back.entries[0].print.width, 1920);
  EXPECT_EQ(back.entries[0].print.height, 1080);
  EXPECT_FALSE(back.entries[1].print.exactKnown);

  const std::string columns =
      "index,name,size,mtimeNs,width,height,exact,difference,decoded,blank,"
      "problem\n";
  const std::string row =
      "0,a,1,2,640,480,0000000000000001,0000000000000002,1,0,\n";
  static const struct {
    std::string text, error;
  } bad[] = {
      {"index,name\n", "line 1 is not"},
      {"# tobrik fingerprints 3 part 1/1 of 1 images\n" + columns + row,
       "line 1: version 3, and this tobrik reads version 2 only"},
      {"# tobrik fingerprints 1 part 1/1 of 1 images\n"
       "index,name,size,mtimeNs,exact,difference,decoded,blank,problem\n"
       "0,a,1,2,0000000000000001,0000000000000002,1,0,\n",
       "line 1: version 1, made by an older fingerprintImages"},
      {"# tobrik fingerprints 2 part 2/1 of 1 images\n" + columns,
       "line 1: no \"part K/N of M images\""},
      {"# tobrik fingerprints 2 part 1/1 of 1 images\n" + columns +
           "0,a,1,2,640,480,0000000000000001,0000000000000002,1\n",
       "line 3: 9 fields, not 11"},
      {"# tobrik fingerprints 2 part 1/1 of 1 images\n" + columns +
           "0,a,1,2,640,480,000000000000000g,0000000000000002,1,0,\n",
       "line 3: the field exact does not read"},
      {"# tobrik fingerprints 2 part 1/1 of 1 images\n" + columns +
           "0,a,1,2,-640,480,0000000000000001,0000000000000002,1,0,\n",
       "line 3: the field width does not read"},
      {"# tobrik fingerprints 2 part 1/2 of 3 images\n" + columns +
           "1,a,1,2,640,480,0000000000000001,0000000000000002,1,0,\n",
       "line 3: image index 1 is not in part 1/2 of 3 images"},
      {"# tobrik fingerprints 2 part 1/1 of 2 images\n" + columns + row,
       "holds 1 of the 2 images of part 1/1 (a file cut short?)"},
      {"# tobrik fingerprints 2 part 1/1 of 1 images\n" + columns +
           "0,\"a,1,2\n",
       "line 3: a quoted field is not closed"},
  };
  for (const auto& c : bad) {
    const Status refused = readFingerprintText(c.text, back);
    EXPECT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.message().substr(0, c.error.size()), c.error) << c.text;
  }
}

// Images in scenes a/ (0-3), b/ (4-7) and c/ (8-11): b/4 is a/0 resized,
// c/9 is an exact copy of a/1, and two black frames stand in a/ and c/.
class FingerprintToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* scene : {"a", "b", "c", "d"}) {
      ::mkdir(dir_.path(scene).c_str(), 0755);
    }
    const cv::Mat black(24, 24, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 16; ++i) {
      const std::string name =
          std::string(1, "abcd"[i / 4]) + "/" + std::to_string(i) + ".png";
      cv::Mat image = texturedImage(100 + static_cast<uint64_t>(i), 64);
      if (i == 4) {
        cv::resize(texturedImage(100, 64), image, cv::Size(48, 48), 0, 0,
                   cv::INTER_AREA);
      }
      if (i == 9) image = texturedImage(101, 64);
      if (i == 2 || i == 10) image = black;
      ASSERT_TRUE(cv::imwrite(dir_.path(name), image));
      sequence_.appendName(name);
    }
    sequence_.setDirectory(dir_.path() + "/");
    ASSERT_TRUE(sequence_.write(dir_.path("seq.xml")));
  }
  int fingerprint(const std::string& part, const std::string& file) {
    FingerprintImagesSettings s;
    s.imageSeq = dir_.path("seq.xml");
    s.fingerprints = dir_.path(file);
    if (!part.empty()) {
      EXPECT_TRUE(parsePart(part.c_str(), s.part));
    }
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFingerprintImages(s, out);
    log_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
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
  EXPECT_NE(log_.find("--- 1 image decoded again: not in the fingerprint "
                      "files or changed since"),
            std::string::npos)
      << log_;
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
  static const struct {
    std::string files, error;
  } cases[] = {
      {p1 + "," + p3,
       "-E- no report made: fingerprint files " + p1 + ", " + p3 +
           " do not cover the 16 images they were made for: image 1, "
           "\"a/1.png\" is in none of them (part 2/3)\n"},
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
                       "(limit: 16 images), first joined by image 0, "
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
    const DuplicateGroups g =
        groupScenesByDuplicates(prints, sceneOf, sizes, 4, threads);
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
                      "\"d/half.png\": unknown format or damaged data)"),
            std::string::npos)
      << log_;
}

// The Python lines of the README read a fingerprint file.
TEST_F(FingerprintToolsTest, ReadmePythonReadsTheFile) {
  if (!havePython3()) GTEST_SKIP() << "no python3";
  const std::string lines = readmePython("## fingerprintImages");
  ASSERT_NE(lines.find("prints.csv"), std::string::npos)
      << "the README's Python lines";
  ASSERT_EQ(fingerprint("2/3", "prints.csv"), 0) << log_;
  std::string printed;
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
