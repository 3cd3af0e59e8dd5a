/*
 * Checks the leak page of foldReport -duplicates, from the choice of pairs to the rendered HTML,
 * with the leaks table and the kept leaks file beside it. The selection, the thumbnails, the
 * escaping and the kept leaks reader are called directly. The other tests write images, a sequence
 * and fold labels into a scratch directory, run the report on them and read back its files.
 * Expected values come from a plain model, from the planted images or from the report's own JSON.
 * The tests that need Chromium or pandas skip without them, unless an environment variable turns
 * that into a failure.
 */
#include "foldReport/leakPage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "duplicates/imageFingerprint.h"
#include "duplicates/leakPairs.h"
#include "foldReport/foldReport.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

using PairKey = std::tuple<int, size_t, size_t>;  // distance, test, training

// Feeds random streams of pairs to LeakPageSelection, which sees one pair at a time, and compares
// its choice with a model that has the whole stream at hand. The fixed seed repeats the same 200
// rounds in each run.
TEST(LeakPageSelectionTest, GroupsAndPairsAtEveryDistanceShareTheRoom) {
  std::mt19937 random(35);
  for (int round = 0; round < 200; ++round) {
    // One to three folds and room for 0 to 7 entries, against at most 59 pairs. The small numbers
    // make rooms of zero, folds without pairs and overfull folds all likely.
    const size_t folds = 1 + random() % 3;
    const size_t most = random() % 8;
    std::vector<LeakPair> stream;
    std::vector<std::map<size_t, size_t>> groupPairs(folds);
    std::vector<std::vector<PairKey>> across(folds);
    std::vector<size_t> exact(folds, 0), near(folds, 0);
    for (int k = static_cast<int>(random() % 60); k > 0; --k) {
      // Test indices run from 0 to 19 and training indices from 20 to 39, so no image is paired
      // with itself. The same pair may come twice; the model then keeps both. Braces evaluate
      // their items from left to right, which keeps the random draws in a fixed order.
      LeakPair p{static_cast<int>(random() % folds),
                 false,
                 static_cast<int>(random() % 5),
                 random() % 20u,
                 20 + random() % 20u,
                 kAcrossGroups};
      const size_t f = static_cast<size_t>(p.fold);
      // One pair in three belongs to one of four groups and is exact at distance 0. The others
      // stay across groups, where the exact flag is drawn apart from the distance, so counting by
      // flag and ordering by distance are tested independently.
      if (random() % 3 == 0) {
        p.exact = true;
        p.distance = 0;
        p.group = random() % 4;
        ++groupPairs[f][p.group];
      } else {
        p.exact = random() % 4 == 0;
        across[f].emplace_back(p.distance, p.testIndex, p.trainIndex);
      }
      ++(p.exact ? exact : near)[f];
      stream.push_back(p);
    }
    LeakPageSelection selection(folds, most);
    for (const LeakPair& p : stream) selection.add(p);
    const std::vector<PageFold> shown = selection.finish();
    ASSERT_EQ(shown.size(), folds);
    for (size_t f = 0; f < folds; ++f) {
      const std::string what =
          "round " + std::to_string(round) + ", fold " + std::to_string(f);
      EXPECT_EQ(shown[f].exactPairs, exact[f]) << what;
      EXPECT_EQ(shown[f].nearPairs, near[f]) << what;
      // Groups: up to half the room while pairs across groups wait.
      std::vector<std::pair<size_t, size_t>> groups(groupPairs[f].begin(),
                                                    groupPairs[f].end());
      // With room for 7 and 2 pairs across groups, groups may take max(3, 5) = 5 places; with 10
      // such pairs, max(3, 0) = 3. Without any such pair they may take all 7.
      const size_t groupRoom =
          across[f].empty()
              ? most
              : std::max(most / 2,
                         most > across[f].size() ? most - across[f].size() : 0);
      // The groups come out of a map in ascending number, so cutting the list keeps the lowest
      // numbers.
      if (groups.size() > groupRoom) groups.resize(groupRoom);
      EXPECT_EQ(shown[f].groups, groups) << what;
      // Pairs: one per distance in turn, each distance in index order.
      std::map<int, std::vector<PairKey>> byDistance;
      for (const PairKey& p : across[f])
        byDistance[std::get<0>(p)].push_back(p);
      for (auto& [d, list] : byDistance) std::sort(list.begin(), list.end());
      std::vector<PairKey> want;
      std::map<int, size_t> taken;
      // Pairs get all the room the groups left, including what groups were allowed but did not
      // use. Each pass takes one pair from every distance that has some left: with room 4, three
      // pairs at distance 0 and one at distance 2, the passes take two, one and one.
      for (size_t room = most - groups.size(); room > 0;) {
        const size_t before = want.size();
        for (auto& [d, list] : byDistance) {
          if (room > 0 && taken[d] < list.size()) {
            want.push_back(list[taken[d]++]);
            --room;
          }
        }
        // A pass that added nothing means every list is used up; without this the loop would spin
        // on with room to spare.
        if (want.size() == before) break;
      }
      // The passes mix the distances, while the page is expected to list by distance, then test
      // index, then training index. The selection's own pairs are compared unsorted, so their
      // order is checked too.
      std::sort(want.begin(), want.end());
      across[f] = want;
      std::vector<PairKey> pairs;
      for (const LeakPair& p : shown[f].pairs) {
        pairs.emplace_back(p.distance, p.testIndex, p.trainIndex);
      }
      EXPECT_EQ(pairs, across[f]) << what;
    }
  }
}

// Decodes base64 up to the first character that is no digit of it, such as the padding. Every
// digit adds 6 bits, and a byte leaves as soon as 8 are there. For TWE= the digits 19 and 22 give
// 1238, and 1238 >> 4 is 77, an M with 4 bits kept; the digit 4 then completes 97, an a, and the
// padding ends the loop.
std::vector<unsigned char> fromBase64(const std::string& text) {
  std::vector<unsigned char> bytes;
  uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    const char* digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also finds the terminating null, so a null character in the text would otherwise pass
    // as a 65th digit.
    const char* at = c != '\0' ? std::strchr(digits, c) : nullptr;
    if (at == nullptr) break;
    bits = bits << 6 | static_cast<uint32_t>(at - digits);
    have += 6;
    if (have >= 8) {
      have -= 8;
      // Bits already given out stay above the new byte; the cast cuts them off, and the unsigned
      // shift drops them in the end.
      bytes.push_back(static_cast<unsigned char>(bits >> have));
    }
  }
  return bytes;
}

// Encodes in memory; the extension chooses the format. A failure is recorded with EXPECT because a
// function that returns a value cannot use ASSERT.
std::string encoded(const cv::Mat& image, const char* extension) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// A disc on a transparent ground.
cv::Mat transparentDisc(int width, int height) {
  // The radius is a third of the shorter side, so the corners keep alpha 0 and the centre has 255.
  // ThumbnailTest probes just these points.
  cv::Mat image(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(image, {width / 2, height / 2}, std::min(width, height) / 3,
             cv::Scalar(30, 120, 220, 255), cv::FILLED);
  return image;
}

// Every thumbnail is decoded again from its data URI, so size, format and transparency are checked
// on the picture a browser would get and not only on the fields beside it.
TEST(ThumbnailTest, LongerSideAtMost128AspectKeptTransparencyKept) {
  // 300 rows by 200 columns: the height shrinks to 128 and the width to 200 * 128 / 300, about 85.
  // The value 40000 does not fit 8 bits, so the depth has to be converted as well.
  cv::Mat grey16(300, 200, CV_16UC1, cv::Scalar(40000));
  // 8 x 8, grey and alpha (which OpenCV cannot write): the left half clear.
  static const unsigned char kGreyAlpha[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
      0x00, 0x08, 0x08, 0x04, 0x00, 0x00, 0x00, 0x6E, 0x06, 0x76, 0x00,
      0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63,
      0x68, 0x60, 0x80, 0xC2, 0xFF, 0x10, 0xC8, 0x30, 0x30, 0x02, 0x00,
      0x79, 0x88, 0x3F, 0xE1, 0x0E, 0x6D, 0x3D, 0xD7, 0x00, 0x00, 0x00,
      0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // Row k describes entry k of bytes below; the two lists have to keep the same order. The 40 x 30
  // picture shows that small images are not enlarged, and the last row that an alpha channel
  // without any clear pixel does not count as transparency.
  static const struct {
    const char* what;
    int width, height;  // want
    bool png;           // want: transparency kept
  } want[] = {
      {"large JPEG", 128, 64, false},       {"small PNG", 40, 30, false},
      {"tall 16-bit grey", 85, 128, false}, {"RGBA", 128, 96, true},
      {"grey and alpha", 8, 8, true},       {"RGBA all opaque", 50, 50, false},
  };
  cv::Mat opaque(50, 50, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  const std::string bytes[] = {
      encoded(texturedImage(3, 1024)(cv::Rect(0, 0, 1024, 512)), ".jpg"),
      encoded(texturedImage(4, 40)(cv::Rect(0, 0, 40, 30)), ".png"),
      encoded(grey16, ".png"),
      encoded(transparentDisc(400, 300), ".png"),
      std::string(std::begin(kGreyAlpha), std::end(kGreyAlpha)),
      encoded(opaque, ".png")};
  for (size_t k = 0; k < std::size(want); ++k) {
    // The limit 0 lets the first picture pass with its 1024 x 512 = 524288 pixels; the same bytes
    // are refused further down with a limit of 1000.
    const Thumbnail thumb = makeThumbnail(bytes[k], 0);
    ASSERT_EQ(thumb.problem, "") << want[k].what;
    EXPECT_EQ(std::make_pair(thumb.width, thumb.height),
              std::make_pair(want[k].width, want[k].height))
        << want[k].what;
    const std::string prefix =
        want[k].png ? "data:image/png;base64," : "data:image/jpeg;base64,";
    // Has to be fatal: the decoding below cuts the prefix off by its length, which makes sense
    // only when the prefix is there.
    ASSERT_EQ(thumb.uri.substr(0, prefix.size()), prefix) << want[k].what;
    // IMREAD_UNCHANGED keeps the alpha channel, which the default flag would drop.
    const cv::Mat back = cv::imdecode(
        fromBase64(thumb.uri.substr(prefix.size())), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(back.empty()) << want[k].what;
    EXPECT_EQ(back.size(), cv::Size(thumb.width, thumb.height)) << want[k].what;
    if (want[k].png) {
      // Fatal too, since reading pixels as Vec4b from an image with fewer channels would reach
      // past them.
      ASSERT_EQ(back.channels(), 4) << want[k].what;
      // The corner is clear, the centre opaque.
      EXPECT_EQ(back.at<cv::Vec4b>(0, 0)[3], 0) << want[k].what;
      EXPECT_EQ(back.at<cv::Vec4b>(back.rows / 2, back.cols / 2)[3], 255)
          << want[k].what;
    }
  }
  // Both failures give an empty URI and a reason: the first input is no image at all, the second
  // is a good one above the pixel limit.
  for (const auto& [image, limit, problem] :
       {std::make_tuple(std::string("not a picture"), int64_t{0},
                        "cannot be decoded"),
        std::make_tuple(bytes[0], int64_t{1000},
                        "more pixels than -maxPixels allows")}) {
    const Thumbnail thumb = makeThumbnail(image, limit);
    EXPECT_EQ(thumb.uri, "");
    EXPECT_EQ(thumb.problem, problem);
  }
}

// Valid UTF-8 passes unchanged, and each byte of an ill-formed sequence turns into one U+FFFD: the
// two bytes of a cut sequence give two, the four of a code past U+10FFFF give four. A control
// character becomes a question mark. Its literal is split in two because a b straight after the
// escape would be read as another hexadecimal digit.
TEST(HtmlEscapedTest, MarkupEscapedAndOnlyUtf8Kept) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC "
       "\xF0\x9F\x98\x80"},
      // Latin-1, an overlong form, a surrogate, a cut sequence, past
      // U+10FFFF.
      {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\x01"
       "b",
       "a?b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscaped(c.text), c.want) << c.text;
  }
}

// Runs foldReport -duplicates on `dir`'s seq.xml and labels.txt into
// `dir`/`report`, with what `more` sets besides; its messages dropped.
// Returns its status.
int duplicatesReport(
    const std::string& dir, const std::string& report,
    const std::function<void(FoldReportSettings&)>& more = nullptr) {
  FoldReportSettings settings;
  settings.imageSeq = dir + "/seq.xml";
  settings.foldLabels = dir + "/labels.txt";
  settings.report = dir + "/" + report;
  settings.duplicates = true;
  settings.threads = 2;
  // Applied after the defaults above, so a caller may override any of them, and before the capture
  // starts.
  if (more) more(settings);
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one capture of standard error at a time, so each start is paired with a
  // fetch, here right around the run; the text fetched is thrown away.
  const int status = runFoldReport(settings, out);
  ::testing::internal::GetCapturedStderr();
  return status;
}

// A planted set on disk: scenes s0..s5, scene s test data in fold s % 3 + 1,
// with copies of pictures across scenes, a transparent icon and its
// half-size copy, two blank frames, a file that is no image, and names
// that need quoting in HTML and CSV.
class PlantedSet {
 public:
  // Keeps a reference, so the ScratchDir has to outlive this object.
  explicit PlantedSet(const ScratchDir& dir) : dir_(dir) {}

  // Writes the images, seq.xml and labels.txt; it has to run once before report(). The order of
  // the add() calls fixes the image indices, and KeptLeaksAreMarked relies on p2 being image 2 and
  // its half-size copy image 8. Callers wrap it in ASSERT_NO_FATAL_FAILURE, because a fatal
  // failure in here ends only this function.
  void make() {
    std::string labels = "6 3\n";
    for (int s = 0; s < 6; ++s) {
      const std::string scene = "s" + std::to_string(s);
      // The directory has to be there first, since imwrite creates none.
      ASSERT_EQ(::mkdir(dir_.path(scene).c_str(), 0777), 0);
      const size_t first = names_.size();
      for (int k = 0; k < 2; ++k) {
        // Two pictures per scene, p0 to p11. Picture n is drawn with seed n + 1, so the copies
        // below repeat p0 with seed 1, p2 with seed 3 and p5 with seed 6.
        const int picture = 2 * s + k;
        add(scene + "/p" + std::to_string(picture) + ".png",
            wide(texturedImage(static_cast<uint64_t>(picture) + 1, 96)));
      }
      // The extra files of a scene. Each copy lies in a scene of another fold than its original:
      // p0 is in folds 1, 2 and 3, p2 in fold 2 with its half in fold 3, p5 in fold 3 with its
      // JPEG in fold 1.
      switch (s) {
        case 1:
          add("s1/copy of p0 & <p1>.png",
              wide(texturedImage(1, 96)));  // exact copy of p0
          add("s1/icon.png", transparentDisc(64, 64));
          break;
        case 2: {
          // wide() makes 96 x 64 of the square, so 48 x 32 is exactly half on both sides and the
          // aspect stays.
          cv::Mat half;
          cv::resize(wide(texturedImage(3, 96)), half, cv::Size(48, 32), 0, 0,
                     cv::INTER_AREA);
          add("s2/p2, half.png", half);
          add("s2/p0 again.png", wide(texturedImage(1, 96)));
          add("s2/black.png", cv::Mat(20, 20, CV_8UC3, cv::Scalar(0, 0, 0)));
          break;
        }
        case 3: {
          cv::Mat icon;
          cv::resize(transparentDisc(64, 64), icon, cv::Size(32, 32), 0, 0,
                     cv::INTER_AREA);
          add("s3/icon \"small\".png", icon);
          add("s3/p5.jpg", wide(texturedImage(6, 96)), ".jpg");
          add("s3/black.png", cv::Mat(30, 20, CV_8UC3, cv::Scalar(0, 0, 0)));
          break;
        }
        case 4:
          // Written by hand, as add() can only save real images. The name still takes an index in
          // the sequence, so the report meets a file it cannot decode.
          names_.push_back("s4/broken.png");
          writeFile(dir_.path(names_.back()), "not a picture");
          break;
        default:
          break;
      }
      // The scene's row names its first and last image, both included, and its fold. Scene 1 holds
      // images 2 to 5 and gives 0 2 5 1 2. It is written after the switch so that the extra files
      // fall into the scene.
      labels += "0 " + std::to_string(first) + " " +
                std::to_string(names_.size() - 1) + " 1 " +
                std::to_string(s % 3 + 1) + "\n";
    }
    tbkImageSequence sequence;
    sequence.setDirectory(dir_.path() + "/");
    for (const std::string& name : names_) sequence.appendName(name);
    ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));
    writeFile(dir_.path("labels.txt"), labels);
  }

  // Runs foldReport -duplicates -html into `report`; returns its status.
  int report(const std::string& report, int htmlPairs = -1,
             const std::string& keptLeaks = "") const {
    // A negative htmlPairs leaves the setting at its own default, so that 0 can still be passed on
    // as a real value.
    return duplicatesReport(dir_.path(), report, [&](FoldReportSettings& s) {
      s.html = true;
      if (htmlPairs >= 0) s.htmlPairs = htmlPairs;
      s.keptLeaks = keptLeaks;
    });
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  static cv::Mat wide(const cv::Mat& square) {
    // Keeps the upper two thirds: 96 x 96 becomes 96 wide and 64 high. The clone has its own
    // pixels instead of pointing into the square.
    return square(cv::Rect(0, 0, square.cols, square.rows * 2 / 3)).clone();
  }
  // Records the name, which gives the image its index, and saves the file. imwrite chooses the
  // format by the name's ending; passing an extension merely adds the JPEG quality. A failed
  // ASSERT leaves this function alone, and make() goes on.
  void add(const std::string& name, const cv::Mat& image,
           const char* extension = nullptr) {
    names_.push_back(name);
    std::vector<int> params;
    if (extension != nullptr) params = {cv::IMWRITE_JPEG_QUALITY, 90};
    ASSERT_TRUE(cv::imwrite(dir_.path(name), image, params)) << name;
  }

  const ScratchDir& dir_;
  std::vector<std::string> names_;
};

// The accepted text mixes a CRLF with a last line that has no line end, and quotes a name that
// holds a comma and doubled quote marks.
TEST(KeptLeaksTest, ReadAsMakeFoldLabelsWritesThem) {
  tbkImageSequence input;
  for (const char* name : {"a/x.png", "b/x,\"1\".png", "c/y.png"}) {
    input.appendName(name);
  }
  const std::string header = "index,name,index2,name2,distance\n";
  KeptLeaks kept;
  ASSERT_TRUE(readKeptLeaks(header + "0,a/x.png,1,\"b/x,\"\"1\"\".png\",3\r\n" +
                                "2,c/y.png,0,a/x.png,4",
                            "k.csv", input, kept));
  // The second row lists image 2 before image 0 and is still found under keptKey(0, 2), so the
  // order within a pair does not matter.
  EXPECT_EQ(kept, (KeptLeaks{{keptKey(0, 1), 3}, {keptKey(0, 2), 4}}));
  static const struct {
    std::string text;
    const char* error;
  } refused[] = {
      {"index,name,distance\n",
       "line 1: the header is not index,name,index2,name2,distance"},
      {header + "0,a/x.png,2,c/y.png,1\n0,a/x.png,2\n",
       "line 3: 3 fields, not the 5 of the header"},
      {header + "0,a/x.png,3,c/y.png,1\n",
       "line 2: the index \"3\" is no image of the sequence's 3"},
      {header + "0,a/x.png,-1,c/y.png,1\n", "line 2: the index \"-1\" is no"},
      {header + "0,\"a/x\n.png\",2,d/y.png,1\n",
       "line 2: the image sequence has image 0, \"a/x.png\", not \"a/x\\x0A"},
      {header + "2,c/y.png,0,\"a/x.png,1\n",
       "line 2: a quoted name is not closed"},
      {header + "2,c/y.png,2,c/y.png,0\n",
       "line 2: image 2 is paired with itself"},
      {header + "0,a/x.png,2,c/y.png,65\n",
       "line 2: the distance \"65\" is not a count of bits from 0 to 64"},
      {header + "0,a/x.png,2,c/y.png,\n",
       "line 2: the distance \"\" is not a count"},
      {header + "0,a/x.png,2,c/y.png,3 \n",
       "line 2: the distance \"3 \" is not a count"},
  };
  for (const auto& r : refused) {
    const Status read = readKeptLeaks(r.text, "k.csv", input, kept);
    ASSERT_FALSE(read) << r.text;
    EXPECT_NE(
        read.message().find("kept leaks file k.csv, " + std::string(r.error)),
        std::string::npos)
        << read.message();
  }
}

// The pairs a page shows per fold, as a browser or a parser sees them: the
// pair cards' two images, and in a group card every test member with every
// training member (the planted groups' members are each one or the other).
using FoldPairs = std::map<int, std::set<std::pair<size_t, size_t>>>;

// Collects the pairs of the exact and the near list of each fold in one set. A fold without pairs
// gets no entry at all, which the browser test has to imitate before it compares.
FoldPairs jsonFirstPairs(const nlohmann::json& json) {
  FoldPairs pairs;
  for (const auto& fold : json["perFold"]) {
    for (const char* kind : {"exactDuplicateLeaks", "nearDuplicateLeaks"}) {
      for (const auto& p : fold[kind]["first"]) {
        pairs[fold["fold"].get<int>()].emplace(p["testIndex"].get<size_t>(),
                                               p["trainIndex"].get<size_t>());
      }
    }
  }
  return pairs;
}

// Where the browser is: $TOBRIK_CHROMIUM, else `chromium` on the PATH;
// the empty text when neither is there.
std::string chromiumPath() {
  // A set but empty variable counts as unset. A path that is set is returned without a look at the
  // disk, so a wrong one makes the browser test fail instead of skipping it.
  const char* set = std::getenv("TOBRIK_CHROMIUM");
  if (set != nullptr && *set != '\0') return set;
  return std::system("command -v chromium >/dev/null 2>&1") == 0 ? "chromium"
                                                                 : "";
}

// Runs headless Chromium on `page` with `mode` (--dump-dom, or
// --screenshot=<file>) in a window `width` pixels wide, a fresh profile
// in `profile`; returns what it printed on standard output.
std::string runChromium(const std::string& chromium, const std::string& page,
                        const std::string& mode, int width,
                        const std::string& profile) {
  // The paths stand in single quotes for the shell and so must not contain one themselves.
  // Chromium refuses to start its sandbox as root, hence the extra option then. The virtual time
  // budget gives the page's load event and scripts time to run before the result is taken.
  const std::string command =
      "'" + chromium +
      "' --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update "
      "--disable-sync --disable-quic --hide-scrollbars" +
      std::string(::geteuid() == 0 ? " --no-sandbox" : "") +
      " --user-data-dir='" + profile +
      "' --window-size=" + std::to_string(width) +
      ",2000 --virtual-time-budget=10000 " + mode + " 'file://" + page +
      "' 2>/dev/null";
  std::string printed;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return printed;
  char buffer[65536];
  // Reads until the end of the output, so that Chromium can write a page of any size without
  // blocking on a full pipe. Its exit status is not passed on; callers judge by the text or the
  // file that came out.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    printed.append(buffer, got);
  }
  ::pclose(pipe);
  return printed;
}

// Added to a copy of the page only: after the load, writes what the test
// asks of the rendered page into the element #check.
constexpr char kCheckScript[] = R"(<script>
window.addEventListener('load', () => {
  const images = [...document.images];
  const folds = {}, entries = {};
  for (const section of document.querySelectorAll('section.fold')) {
    entries[section.dataset.fold] =
        section.querySelectorAll('.pair, .group').length;
    const pairs = [];
    for (const card of section.querySelectorAll('.pair')) {
      pairs.push([+card.dataset.test, +card.dataset.train]);
    }
    for (const card of section.querySelectorAll('.group')) {
      const members = [...card.querySelectorAll('li[data-index]')];
      for (const t of members.filter(m => m.dataset.role == 'test')) {
        for (const r of members.filter(m => m.dataset.role == 'training')) {
          pairs.push([+t.dataset.index, +r.dataset.index]);
        }
      }
    }
    folds[section.dataset.fold] = pairs;
  }
  const result = JSON.stringify({
    images: images.length,
    loaded: images.filter(i => i.complete && i.naturalWidth > 0).length,
    folds: folds,
    entries: entries,
    blank: document.querySelectorAll('section.blank img').length,
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
  });
  if (window.parent !== window) {
    window.parent.postMessage(result, '*');
  } else {
    const check = document.createElement('pre');
    check.id = 'check';
    check.textContent = result;
    document.body.appendChild(check);
  }
});
</script>)";

// A phone's width, narrower than the least window headless Chromium makes:
// the page in a frame of that width, whose result the frame's script
// posts up.
constexpr int kPhoneWidth = 360;
// The 360 in the style has to agree with kPhoneWidth, as a raw string cannot take it from there.
// The frame names check.html without a directory, so both files have to lie side by side.
constexpr char kPhoneFrame[] = R"(<!DOCTYPE html><html><body style="margin:0">
<iframe src="check.html" style="width:360px;height:1500px;border:0"></iframe>
<script>
window.addEventListener('message', (event) => {
  const check = document.createElement('pre');
  check.id = 'check';
  check.textContent = event.data;
  document.body.appendChild(check);
});
</script></body></html>
)";

// Puts kCheckScript into a copy of the page, lets Chromium load the copy and returns the JSON that
// the script left in the check element. Null comes back when the page has no closing body tag or
// the element is missing, so callers test is_object() first.
nlohmann::json checkedInBrowser(const std::string& chromium,
                                const ScratchDir& dir, const std::string& page,
                                int width) {
  std::string html = readFile(dir.path(page));
  const size_t end = html.rfind("</body>");
  if (end == std::string::npos) return {};
  html.insert(end, kCheckScript);
  writeFile(dir.path("check.html"), html);
  // The name holds width and page, such as profile1280r.html, so the calls of the test do not
  // share a browser profile.
  const std::string profile =
      dir.path("profile" + std::to_string(width) + page);
  std::string shown = dir.path("check.html");
  if (width == kPhoneWidth) {
    shown = dir.path("phone.html");
    writeFile(shown, kPhoneFrame);
  }
  // The window is 1280 wide in both cases; the narrow width comes from the frame alone. A third
  // width would therefore need its own handling here.
  const std::string dom =
      runChromium(chromium, shown, "--dump-dom", 1280, profile);
  // The scripts create the element in code, so this opening tag appears in the dumped text only
  // once a result was written. When it is absent, the search for the closing tag starts at npos
  // and finds nothing either.
  const std::string open = "<pre id=\"check\">";
  const size_t from = dom.find(open);
  const size_t to = dom.find("</pre>", from);
  if (from == std::string::npos || to == std::string::npos) return {};
  // Parsing without exceptions: broken text gives a discarded value, which is no object and fails
  // the caller's check.
  return nlohmann::json::parse(
      dom.substr(from + open.size(), to - from - open.size()), nullptr, false);
}

// Loads the planted report in a real browser at desktop and phone width and compares the pairs on
// the page with the first pairs in the JSON. Then it looks at a shortened page and at a
// screenshot.
TEST(LeakPageBrowserTest, EveryThumbnailLoadsAndThePairsAreTheJsonsFirst) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) {
    // Setting this variable, to whatever value, turns a missing browser from a skip into a
    // failure, so that a machine meant to run the test cannot pass without it.
    if (std::getenv("TOBRIK_REQUIRE_CHROMIUM") != nullptr) {
      FAIL() << "no chromium on the PATH and TOBRIK_CHROMIUM not set";
    }
    GTEST_SKIP() << "no chromium (scripts/setup.sh installs it)";
  }
  ScratchDir dir;
  PlantedSet planted(dir);
  ASSERT_NO_FATAL_FAILURE(planted.make());
  ASSERT_EQ(planted.report("r"), 0);
  const nlohmann::json json =
      nlohmann::json::parse(readFile(dir.path("r.json")));
  const FoldPairs first = jsonFirstPairs(json);
  // Without this check, an empty page would agree with an empty JSON and the test would prove
  // nothing.
  ASSERT_FALSE(first.empty());
  for (int width : {1280, kPhoneWidth}) {
    const nlohmann::json seen =
        checkedInBrowser(chromium, dir, "r.html", width);
    ASSERT_TRUE(seen.is_object()) << "width " << width;
    // The map, both blank frames, and the images of the pairs.
    EXPECT_GE(seen["images"].get<int>(), 10) << "width " << width;
    // The script counts an image as loaded when it is complete and has a natural width above 0, so
    // a data URI that does not decode makes the two numbers differ.
    EXPECT_EQ(seen["loaded"], seen["images"]) << "width " << width;
    EXPECT_EQ(seen["blank"], 2) << "width " << width;
    // Nothing wider than the window: no sideways scrolling on a phone.
    EXPECT_EQ(seen["innerWidth"], width);
    EXPECT_LE(seen["scrollWidth"].get<int>(), width) << "width " << width;
    FoldPairs shown;
    for (const auto& [fold, pairs] : seen["folds"].items()) {
      for (const auto& p : pairs) {
        // emplace reports whether the pair was new. The set alone would hide a pair shown twice,
        // for instance in a group card and again in a pair card.
        EXPECT_TRUE(shown[std::stoi(fold)]
                        .emplace(p[0].get<size_t>(), p[1].get<size_t>())
                        .second)
            << "fold " << fold << " shows a pair twice";
      }
      // Looking the fold up creates an entry even when it shows no pair; jsonFirstPairs() has none
      // for such a fold, so it is taken out again before the maps are compared.
      if (shown[std::stoi(fold)].empty()) shown.erase(std::stoi(fold));
    }
    EXPECT_EQ(shown, first) << "width " << width;
  }
  // Fewer pairs per fold: the page says how many it leaves out.
  ASSERT_EQ(planted.report("few", 1), 0);
  const nlohmann::json few = checkedInBrowser(chromium, dir, "few.html", 1280);
  ASSERT_TRUE(few.is_object());
  // An entry is a card. A group card counts as one however many pairs its members make, so the
  // limit of 1 is checked on cards and not on pairs.
  for (const auto& [fold, entries] : few["entries"].items()) {
    EXPECT_EQ(entries, 1) << "fold " << fold;
  }
  EXPECT_EQ(few["loaded"], few["images"]);
  EXPECT_NE(readFile(dir.path("few.html")).find("every pair is in"),
            std::string::npos);

  const std::string shot = dir.path("shot.png");
  // The screenshot goes to a file, so the printed output is ignored and the file is what gets
  // checked.
  runChromium(chromium, dir.path("r.html"), "--screenshot=" + shot, 1280,
              dir.path("profileShot"));
  const cv::Mat screen = cv::imread(shot);
  ASSERT_FALSE(screen.empty()) << "no screenshot";
  EXPECT_EQ(screen.cols, 1280);
  cv::Scalar mean, deviation;
  cv::meanStdDev(screen, mean, deviation);
  // A page in a single colour has a deviation of 0. Channel 0 is blue, since imread returns BGR,
  // and one channel is enough to tell.
  EXPECT_GT(deviation[0], 10) << "a blank screenshot";
}

// One kept pair has to mark two cards but count once, as each of its images is test data in one
// fold and training data in the other.
TEST(LeakPageTest, KeptLeaksAreMarked) {
  ScratchDir dir;
  PlantedSet planted(dir);
  ASSERT_NO_FATAL_FAILURE(planted.make());
  // The half-size copy of p2 (image 8) beside its original (image 2).
  ASSERT_EQ(planted.names()[2], "s1/p2.png");
  ASSERT_EQ(planted.names()[8], "s2/p2, half.png");
  // The second name holds a comma and so has to be quoted, or the row would have six fields.
  writeFile(dir.path("kept.csv"),
            "index,name,index2,name2,distance\n2,s1/p2.png,8,\"s2/p2, "
            "half.png\",1\n");
  ASSERT_EQ(planted.report("r", -1, dir.path("kept.csv")), 0);
  const std::string page = readFile(dir.path("r.html"));
  // Fold 2 has image 2 as test data, fold 3 image 8.
  for (const char* pair :
       {"class=\"pair kept\" data-test=\"2\" data-train=\"8\"",
        "class=\"pair kept\" data-test=\"8\" data-train=\"2\""}) {
    EXPECT_NE(page.find(pair), std::string::npos) << pair;
  }
  size_t marked = 0;
  // Stepping on by one after each match finds the next one and ends the loop at npos.
  for (size_t at = 0;
       (at = page.find("class=\"pair kept\"", at)) != std::string::npos; ++at) {
    ++marked;
  }
  EXPECT_EQ(marked, 2u);
  EXPECT_NE(page.find("1 pair is a kept leak"), std::string::npos);
  // A kept leaks file of another sequence: no report.
  writeFile(dir.path("other.csv"),
            "index,name,index2,name2,distance\n2,s1/p9.png,8,x.png,1\n");
  // Image 2 of this set is s1/p2.png and not s1/p9.png, so the file is refused with status 1
  // before anything of the report is left on disk.
  ASSERT_EQ(planted.report("no", -1, dir.path("other.csv")), 1);
  EXPECT_FALSE(exists(dir.path("no.html")));
  EXPECT_FALSE(exists(dir.path("no.json")));
}

// A directory at the place of one output makes writing that file fail. The run must then return 1
// and leave none of the other outputs, whichever of the two files was blocked.
TEST(LeakPageTest, PageAndLeaksTableWithTheOthersOrNone) {
  ScratchDir dir;
  PlantedSet planted(dir);
  ASSERT_NO_FATAL_FAILURE(planted.make());
  for (const char* blocked : {"a.html", "b.leaks.csv"}) {
    ASSERT_EQ(::mkdir(dir.path(blocked).c_str(), 0777), 0);
    // Takes the text before the first dot, so b.leaks.csv gives the report name b.
    const std::string report(blocked, std::strchr(blocked, '.'));
    EXPECT_EQ(planted.report(report), 1) << blocked;
    for (const char* file :
         {".png", ".json", ".duplicates.csv", ".html", ".leaks.csv"}) {
      // The blocked name itself exists, as the directory made above, and has to be left out.
      if (report + file != blocked) {
        EXPECT_FALSE(exists(dir.path(report + file))) << report + file;
      }
    }
  }
  // Nor a temporary file of the streamed table.
  DIR* listing = ::opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_NE(std::string(entry->d_name).rfind(".tobrik-partial", 0), 0u)
        << entry->d_name;
  }
  ::closedir(listing);
}

// A picture, a copy turned a quarter and a mirrored copy, each in a scene
// of its own fold: with -anyOrientation every leaking pair says how the
// training image is made from the test image, as the JSON's first pairs
// say (found by the search, not by the walk over the pairs).
TEST(LeakTableTest, OrientationColumnAsTheJsonSaysWithAnyOrientation) {
  ScratchDir dir;
  // 96 x 64 and not square, so that a quarter turn also swaps the sides.
  const cv::Mat picture = texturedImage(77, 96)(cv::Rect(0, 0, 96, 64));
  cv::Mat turned, mirrored;
  cv::rotate(picture, turned, cv::ROTATE_90_CLOCKWISE);
  cv::flip(picture, mirrored, 1);
  const std::vector<std::pair<std::string, cv::Mat>> images = {
      {"a.png", picture}, {"b.png", turned}, {"c.png", mirrored}};
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const auto& [name, image] : images) {
    ASSERT_TRUE(cv::imwrite(dir.path(name), image));
    sequence.appendName(name);
  }
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  // Three scenes of one image each, in folds 1, 2 and 3, so any two of the images are in different
  // folds.
  writeFile(dir.path("labels.txt"), "3 3\n0 0 0 1 1\n0 1 1 1 2\n0 2 2 1 3\n");
  ASSERT_EQ(
      duplicatesReport(dir.path(), "r",
                       [](FoldReportSettings& s) { s.anyOrientation = true; }),
      0);
  // Keyed by fold, test and training image: the same two images appear once in each direction, and
  // the orientation that makes one from the other may differ between the directions.
  std::map<std::tuple<int, size_t, size_t>, std::string> want;
  const nlohmann::json json =
      nlohmann::json::parse(readFile(dir.path("r.json")));
  for (const auto& fold : json["perFold"]) {
    for (const char* kind : {"exactDuplicateLeaks", "nearDuplicateLeaks"}) {
      for (const auto& p : fold[kind]["first"]) {
        want[{fold["fold"].get<int>(), p["testIndex"].get<size_t>(),
              p["trainIndex"].get<size_t>()}] = p["orientation"];
      }
    }
  }
  std::map<std::tuple<int, size_t, size_t>, std::string> got;
  std::istringstream table(readFile(dir.path("r.leaks.csv")));
  std::string line;
  std::getline(table, line);
  EXPECT_EQ(line,
            "fold,kind,distance,testIndex,testName,trainIndex,trainName,"
            "orientation");
  while (std::getline(table, line)) {
    // Cutting at every comma is enough because the names here need no quoting. An empty last field
    // would be lost by getline and caught by the count of 8.
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) {
      fields.push_back(cell);
    }
    ASSERT_EQ(fields.size(), 8u) << line;
    got[{std::stoi(fields[0]), std::stoul(fields[3]), std::stoul(fields[5])}] =
        fields[7];
  }
  EXPECT_EQ(got, want);
  // Guards against a table and a JSON that agree on plain copies only.
  size_t turned_or_mirrored = 0;
  for (const auto& [key, orientation] : got) {
    turned_or_mirrored += orientation != "as is";
  }
  EXPECT_GE(turned_or_mirrored, 4u) << "a and b, a and c, both ways";
}

// Two pictures in scenes a and b of a sequence in `dir`, which makeFoldLabels
// -duplicates -folds 2 -hamming `hamming` (-anyOrientation with
// `anyOrientation`) keeps apart as a kept leak in kept.csv.
void makeKeptPair(const ScratchDir& dir, const cv::Mat& a, const cv::Mat& b,
                  int hamming, bool anyOrientation) {
  // Writes the images and seq.xml, then has makeFoldLabels create labels.txt and kept.csv, so the
  // report tests read files made by the real writer. Each image is a scene of its own, a being
  // image 0 and b image 1.
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const char* scene : {"a", "b"}) {
    ASSERT_EQ(::mkdir(dir.path(scene).c_str(), 0777), 0);
    const std::string name = std::string(scene) + "/x.png";
    ASSERT_TRUE(cv::imwrite(dir.path(name), *scene == 'a' ? a : b));
    sequence.appendName(name);
  }
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  MakeFoldLabelsSettings labels;
  labels.imageSeq = dir.path("seq.xml");
  labels.foldLabels = dir.path("labels.txt");
  labels.folds = 2;
  labels.duplicates = true;
  labels.hamming = hamming;
  labels.anyOrientation = anyOrientation;
  labels.keptLeaks = dir.path("kept.csv");
  ConsoleOut table;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runMakeFoldLabels(labels, table), 0);
  ::testing::internal::GetCapturedStderr();
  const std::string kept = readFile(dir.path("kept.csv"));
  // Compares only the beginning. The distance that follows depends on the pictures and is left
  // open.
  ASSERT_EQ(
      kept.rfind("index,name,index2,name2,distance\n0,a/x.png,1,b/x.png,", 0),
      0u)
      << kept;
}

// Returns the standard error of foldReport -duplicates -html -keptLeaks on
// makeKeptPair()'s files, with `hamming` and `anyOrientation`; `page` gets
// the leak page.
std::string keptPairReport(const ScratchDir& dir, int hamming,
                           bool anyOrientation, std::string& page) {
  // Needs the files of makeKeptPair() in the same directory, and overwrites the report r of an
  // earlier call. The limit and the orientation option may differ from those makeFoldLabels had,
  // which is what the callers try out.
  FoldReportSettings s;
  s.imageSeq = dir.path("seq.xml");
  s.foldLabels = dir.path("labels.txt");
  s.report = dir.path("r");
  s.duplicates = s.html = true;
  s.hamming = hamming;
  s.anyOrientation = anyOrientation;
  s.keptLeaks = dir.path("kept.csv");
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runFoldReport(s, out), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  page = readFile(dir.path("r.html"));
  return log;
}

// Where the warning of kept leaks that the search did not find starts in
// `log`, for makeKeptPair()'s pair.
size_t unfoundWarning(const std::string& log, const ScratchDir& dir) {
  // The text includes the count of one pair and both names, so it matches only the warning for
  // this very pair. Callers search on from the returned place, and npos means there was no
  // warning.
  return log.find(
      "-W- kept leaks file " + dir.path("kept.csv") +
      " lists 1 pair across folds that this search did not find, which the "
      "page neither marks nor counts (the first: image 0, \"a/x.png\" and "
      "image 1, \"b/x.png\", ");
}

// A picture and its copy turned a quarter, in two scenes that the limit
// keeps apart: makeFoldLabels -anyOrientation lists the pair as a kept
// leak.  foldReport with -anyOrientation finds and counts it; without, it
// says which pair of the file it did not find and which option finds it,
// rather than leaving it off the page unsaid.
TEST(KeptLeaksTest, PairsOnlyInAnotherOrientationAreNotDroppedUnsaid) {
  ScratchDir dir;
  const cv::Mat picture = texturedImage(77, 96)(cv::Rect(0, 0, 96, 64));
  cv::Mat turned;
  cv::rotate(picture, turned, cv::ROTATE_90_CLOCKWISE);
  // The labels are made once with orientations searched; the loop below changes just the report's
  // option.
  makeKeptPair(dir, picture, turned, 4, true);

  for (const bool anyOrientation : {true, false}) {
    std::string page;
    const std::string log = keptPairReport(dir, 4, anyOrientation, page);
    const size_t warned = unfoundWarning(log, dir);
    if (anyOrientation) {
      EXPECT_EQ(warned, std::string::npos) << log;
      EXPECT_NE(page.find("1 pair is a kept leak"), std::string::npos);
    } else {
      ASSERT_NE(warned, std::string::npos) << log;
      // Starts at the warning, so the advice is not taken from an earlier message.
      EXPECT_NE(log.find("only in another orientation, as makeFoldLabels "
                         "-anyOrientation finds pairs: run foldReport with "
                         "-anyOrientation too",
                         warned),
                std::string::npos)
          << log;
      // Without the option the pair is unknown to the page, so it must not speak of kept leaks at
      // all.
      EXPECT_EQ(page.find("kept leak"), std::string::npos);
    }
  }
}

// A picture and a noisy copy of its centre, more than 8 bits apart but 3 or
// 4 from the picture's centre cut: makeFoldLabels -hamming 8 pairs them
// through the cut (searched within half of -hamming) and keeps them apart.
// foldReport -hamming 4 searches cuts within 2 bits only: its warning must
// send the user to the -hamming makeFoldLabels had, not to -anyOrientation,
// which finds nothing more here.
TEST(KeptLeaksTest, PairsThroughACentreCutNameTheHammingThatFindsThem) {
  cv::Mat picture, copy;
  int cutDistance = 0;
  // Tries seeds until a picture and its noisy copy have the distances needed. The loop ends right
  // after a hit, so picture and copy still hold that pair when it is left.
  for (uint64_t seed = 1; seed < 400 && cutDistance == 0; ++seed) {
    picture = texturedImage(seed, 128);
    // 102 of 128 pixels with a margin of 13 on each side, which is the picture's centre.
    copy = picture(cv::Rect(13, 13, 102, 102)).clone();
    cv::Mat grain(copy.size(), CV_8UC3);
    // The grain is unsigned, so negative samples are clipped to 0 and the noise only brightens;
    // the addition stops at 255. The seeded generator gives the same grain in each run.
    cv::RNG(seed).fill(grain, cv::RNG::NORMAL, 0, 20);
    copy += grain;
    const uint64_t plain = differenceHash(copy);
    // Starts at 64, the largest distance two 64-bit hashes can have, and keeps the nearest cut.
    // XOR leaves the differing bits, and the popcount counts them.
    int cut = 64;
    for (uint64_t h : croppedSourceHashes(hashSource(picture))) {
      cut = std::min(cut, __builtin_popcountll(h ^ plain));
    }
    // Above 8 the whole pictures are too far apart for -hamming 8, which leaves the cut as the way
    // to the pair. A cut distance of 3 or 4 is within 8 / 2 = 4 but beyond 4 / 2 = 2.
    if (__builtin_popcountll(differenceHash(picture) ^ plain) > 8 &&
        (cut == 3 || cut == 4)) {
      cutDistance = cut;
    }
  }
  ASSERT_NE(cutDistance, 0) << "no copy 3 or 4 bits from the cut";
  ScratchDir dir;
  makeKeptPair(dir, picture, copy, 8, false);
  // Both settings must give the same advice, since searching other orientations does not widen the
  // limit for cuts.
  for (const bool anyOrientation : {false, true}) {
    std::string page;
    const std::string log = keptPairReport(dir, 4, anyOrientation, page);
    const size_t warned = unfoundWarning(log, dir);
    ASSERT_NE(warned, std::string::npos) << log;
    EXPECT_NE(
        log.find("run foldReport with the -hamming makeFoldLabels had", warned),
        std::string::npos)
        << log;
  }
  std::string page;
  // The counterpart: with the limit the labels were made with, the pair is found, so the warning
  // goes away and the page counts it.
  EXPECT_EQ(unfoundWarning(keptPairReport(dir, 8, false, page), dir),
            std::string::npos);
  EXPECT_NE(page.find("1 pair is a kept leak"), std::string::npos);
}

// Random sets: a few pictures, each saved under several names (equal
// bytes, a brightened copy, one of the same name in another folder) in
// random scenes and folds.  pandas reads the leaks table as one row per pair
// with integer columns, and its counts per fold and kind are foldReport's.
TEST(LeakTablePandasTest, OneIntegerRowPerPairAsCounted) {
  // Asks the same interpreter by full path that runs the script later; another python3 on the PATH
  // might have other packages.
  if (std::system("/usr/bin/python3 -c 'import pandas' >/dev/null 2>&1") != 0) {
    if (std::getenv("TOBRIK_REQUIRE_PANDAS") != nullptr) {
      FAIL() << "/usr/bin/python3 has no pandas";
    }
    GTEST_SKIP() << "no pandas for /usr/bin/python3 (scripts/setup.sh "
                    "installs python3-pandas)";
  }
  ScratchDir dir;
  std::mt19937 random(3535);
  constexpr int kRounds = 8;
  nlohmann::json want = nlohmann::json::array();
  for (int round = 0; round < kRounds; ++round) {
    const std::string sub = "r" + std::to_string(round);
    ASSERT_EQ(::mkdir(dir.path(sub).c_str(), 0777), 0);
    // The comma in one folder, like the quote marks in some names below, forces the table to quote
    // its names.
    for (const char* folder : {"/a", "/b", "/c,d"}) {
      ASSERT_EQ(::mkdir(dir.path(sub + folder).c_str(), 0777), 0);
    }
    const int pictures = 2 + static_cast<int>(random() % 4);
    const int images = 6 + static_cast<int>(random() % 20);
    tbkImageSequence sequence;
    sequence.setDirectory(dir.path(sub) + "/");
    std::set<std::string> used;
    for (int i = 0; i < images; ++i) {
      const int picture = static_cast<int>(random() % pictures);
      const char* folders[] = {"a", "b", "c,d"};
      std::string name;
      // Draws again until the name is new in this round; a name used twice would overwrite the
      // earlier file and appear twice in the sequence.
      do {
        name = std::string(folders[random() % 3]) + "/p" +
               std::to_string(picture) + (random() % 2 ? "\"x\"" : "") + "_" +
               std::to_string(random() % 4) + ".png";
      } while (!used.insert(name).second);
      cv::Mat image = texturedImage(static_cast<uint64_t>(picture) + 100, 48);
      // About one image in three is brightened by 8, which makes near copies; the others of a
      // picture are equal and make exact ones.
      if (random() % 3 == 0) image.convertTo(image, -1, 1.0, 8.0);
      ASSERT_TRUE(cv::imwrite(dir.path(sub + "/" + name), image));
      sequence.appendName(name);
    }
    ASSERT_TRUE(sequence.write(dir.path(sub + "/seq.xml")));
    // Scenes of random runs, each test data in one random fold.
    const int folds = 2 + static_cast<int>(random() % 3);
    std::string labels;
    int scenes = 0;
    // Cuts the images into runs of 1 to 4. end lies one past the run while the row wants the last
    // image: from start 4 a draw of 2 gives end 7 and a row for images 4 to 6.
    for (int start = 0; start < images; ++scenes) {
      const int end =
          std::min(images, start + 1 + static_cast<int>(random() % 4));
      labels += "0 " + std::to_string(start) + " " + std::to_string(end - 1) +
                " 1 " + std::to_string(1 + random() % folds) + "\n";
      start = end;
    }
    // Written last because the header needs the number of scenes, known only after the loop.
    writeFile(
        dir.path(sub + "/labels.txt"),
        std::to_string(scenes) + " " + std::to_string(folds) + "\n" + labels);
    ASSERT_EQ(duplicatesReport(dir.path(sub), "report"), 0)
        << "round " << round;
    const nlohmann::json report =
        nlohmann::json::parse(readFile(dir.path(sub + "/report.json")));
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& fold : report["perFold"]) {
      const std::string f = std::to_string(fold["fold"].get<int>());
      for (const auto& [kind, key] :
           {std::make_pair("exact", "exactDuplicateLeaks"),
            std::make_pair("near", "nearDuplicateLeaks")}) {
        const size_t count = fold[key]["count"].get<size_t>();
        // Zero counts are left out, as grouping the table's rows in pandas gives no entry for a
        // fold and kind without rows.
        if (count > 0) counts[f + " " + kind] = count;
      }
    }
    // Read back from the sequence in index order, so the script can look a name up by the index in
    // the table.
    nlohmann::json names = nlohmann::json::array();
    for (size_t i = 0; i < sequence.size(); ++i) {
      names.push_back(std::string(sequence.nameView(i)));
    }
    want.push_back({{"counts", counts}, {"names", names}});
  }
  writeFile(dir.path("want.json"), want.dump());
  // Per round: the dtypes, the rows per (fold, kind), whether every row
  // names its images as the sequence does, and whether rows repeat.
  const std::string script = R"(
import json, pandas
want = json.load(open('want.json'))
got = []
for r, w in enumerate(want):
    t = pandas.read_csv('r%d/report.leaks.csv' % r)
    counts = {'%d %s' % k: int(v) for k, v in t.groupby(['fold', 'kind']).size().items()}
    names = w['names']
    named = all(names[i] == n for i, n in zip(t.testIndex, t.testName)) and \
        all(names[i] == n for i, n in zip(t.trainIndex, t.trainName))
    got.append({'columns': list(t.columns),
                'dtypes': {c: str(t[c].dtype) for c in
                           ['fold', 'distance', 'testIndex', 'trainIndex']},
                'counts': counts, 'named': bool(named),
                'repeats': int(t.duplicated(['fold', 'testIndex', 'trainIndex']).sum())})
print(json.dumps(got))
)";
  writeFile(dir.path("run.py"), script);
  // Errors go into the same file as the result, so a failed run can show what Python said. The
  // script opens its files by relative path, hence the change of directory.
  const std::string command =
      "cd '" + dir.path() + "' && /usr/bin/python3 run.py > printed.txt 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0)
      << readFile(dir.path("printed.txt"));
  const nlohmann::json got =
      nlohmann::json::parse(readFile(dir.path("printed.txt")), nullptr, false);
  ASSERT_TRUE(got.is_array()) << readFile(dir.path("printed.txt"));
  ASSERT_EQ(got.size(), static_cast<size_t>(kRounds));
  size_t rows = 0;
  for (int round = 0; round < kRounds; ++round) {
    const nlohmann::json& g = got[static_cast<size_t>(round)];
    EXPECT_EQ(g["columns"],
              nlohmann::json({"fold", "kind", "distance", "testIndex",
                              "testName", "trainIndex", "trainName"}));
    // A table without rows gives pandas nothing to infer a type from. With rows, int64 also proves
    // that no cell is missing, since a gap would turn the column into floating point.
    if (!g["counts"].empty()) {
      EXPECT_EQ(g["dtypes"], nlohmann::json({{"fold", "int64"},
                                             {"distance", "int64"},
                                             {"testIndex", "int64"},
                                             {"trainIndex", "int64"}}))
          << "round " << round;
    }
    EXPECT_EQ(g["counts"], want[static_cast<size_t>(round)]["counts"])
        << "round " << round;
    EXPECT_TRUE(g["named"].get<bool>()) << "round " << round;
    // Fold, test and training image together identify a row, so a pair listed both as exact and as
    // near would count as a repeat.
    EXPECT_EQ(g["repeats"], 0) << "round " << round;
    for (const auto& [key, count] : g["counts"].items()) {
      rows += count.get<size_t>();
    }
  }
  // Rounds without leaks would match trivially, so the rounds together must hold more than 20
  // rows.
  EXPECT_GT(rows, 20u) << "the random sets should leak";
}

}  // namespace

}  // namespace tobrik
