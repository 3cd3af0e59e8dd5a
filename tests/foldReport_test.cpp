/*
 * Checks the fold report from input files to output: tests write an image sequence and a label
 * file into a scratch folder, call runFoldReport in process, and compare its status, stderr,
 * table, JSON and PNG with expected values. The fixture's settings_ ties these steps together,
 * since writeInputs writes to the paths in it and run passes it to the tool, so a test must set
 * paths before writing and options before running. SplitMapLayout tells the tests where to look in
 * the PNG, and crossSplit's own fold files give a second count of the statistics. Column
 * arithmetic and argument parsing are tested directly, without files.
 */
#include "foldReport/foldReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foldReport/splitMap.h"
#include "folds/foldStats.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// Pins the mapping between images and plot columns in both directions. Image and column ranges are
// half-open: with 10 images in 4 columns, images [4, 6) are image 4 in column 1 (images 2 to 4)
// and image 5 in column 2 (images 5 and 6), hence columns [1, 3).
TEST(MapColumnsTest, ColumnRule) {
  static const struct {
    int64_t images;
    int width;
    // May be less than width: with fewer images than columns each image gets the same whole number
    // of columns, so 3 images at width 10 use 3 * 3 = 9 and the tenth is dropped.
    int columns;
    int64_t begin, end;  // images
    int first, last;     // the columns that show them
  } cases[] = {
      // Column c shows floor(c*n/w) up to floor((c+1)*n/w): 0 2 5 7 | 10.
      {10, 4, 4, 0, 1, 0, 1},
      {10, 4, 4, 2, 5, 1, 2},
      {10, 4, 4, 4, 6, 1, 3},
      {10, 4, 4, 9, 10, 3, 4},
      {1000000, 1200, 1200, 999999, 1000000, 1199, 1200},
      // Fewer images than columns: three whole columns per image.
      {3, 10, 9, 1, 2, 3, 6},
      {3, 10, 9, 0, 3, 0, 9},
      {7, 7, 7, 6, 7, 6, 7},
      // No images: empty columns.
      {0, 5, 5, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MapColumns columns(c.images, c.width);
    std::string what = std::to_string(c.images) + " images, width " +
                       std::to_string(c.width) + ", images [" +
                       std::to_string(c.begin) + ", " + std::to_string(c.end) +
                       ")";
    EXPECT_EQ(columns.count(), c.columns) << what;
    EXPECT_EQ(columns.columnsOf(c.begin, c.end),
              std::make_pair(c.first, c.last))
        << what;
  }
  // Round trip on the uneven 10-in-4 split, where columns start at images 0, 2, 5 and 7. A
  // rounding mismatch between firstImage and columnsOf would put a starting image into the column
  // before its own.
  MapColumns columns(10, 4);
  for (int c : {0, 1, 2, 3}) {
    EXPECT_EQ(
        columns.columnsOf(columns.firstImage(c), columns.firstImage(c) + 1)
            .first,
        c)
        << "column " << c << " starts with its first image";
  }
}

// Writes a split as label file text: a header with the scene and fold counts, then one line per
// scene with its first and last image, the number of folds it is test data in, and those folds.
// The last image is inclusive, so a scene over images 0 to 99 ends in 99.
std::string labelText(const Split& split) {
  std::string text = std::to_string(split.scenes.size()) + " " +
                     std::to_string(split.folds) + "\n";
  for (const Scene& scene : split.scenes) {
    text += "0 " + std::to_string(scene.start) + " " +
            std::to_string(scene.end) + " " +
            std::to_string(scene.testFolds.size());
    // Folds count from 0 in memory but from 1 in the label file, so fold 0 is written as 1.
    for (int f : scene.testFolds) text += " " + std::to_string(f + 1);
    text += "\n";
  }
  return text;
}

// googletest builds a new fixture for each test, so folder and settings start fresh there. Cases
// looped over inside one test share both, and a file left by one case is still there for the next
// unless the loop removes or overwrites it.
class FoldReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.imageSeq = dir_.path("seq.xml");
    settings_.foldLabels = dir_.path("labels.txt");
    // A name without an extension: the tool's two files are this text with .png and .json added.
    settings_.report = dir_.path("report");
  }
  // Writes both inputs to the paths now in settings_. Images are named i0, i1 and so on, so names
  // are distinct and a name gives the image's number, which the name sets and the expected warning
  // text rely on. A failed ASSERT here leaves only this helper; the calling test goes on.
  void writeInputs(int images, const std::string& labels) {
    tbkImageSequence sequence;
    sequence.setDirectory("/data");
    for (int i = 0; i < images; ++i)
      sequence.appendName("i" + std::to_string(i));
    ASSERT_TRUE(sequence.write(settings_.imageSeq));
    writeFile(settings_.foldLabels, labels);
  }
  // Runs the tool; returns its status, with the table and what it logged.
  int run(std::string* table = nullptr, std::string* log = nullptr) {
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    int status = runFoldReport(settings_, out);
    // Ends the capture begun above. It has to happen on every run, even when the caller wants no
    // log, because googletest allows only one stderr capture at a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    if (table != nullptr) *table = out.text();
    if (log != nullptr) *log = err;
    return status;
  }
  ScratchDir dir_;
  FoldReportSettings settings_;
};

// Returns the colours of fold `fold`'s band at plot column `column`, top to
// bottom, as letters (L, T, R, N; ? for any other), each run of equal rows
// once.
std::string columnColours(const cv::Mat& map, const SplitMapLayout& layout,
                          int fold, int column) {
  std::string letters;
  for (int y = 0; y < SplitMapLayout::kBandHeight; ++y) {
    const uint32_t rgb = rgbAt(map, layout.bandTop(fold) + y,
                               SplitMapLayout::kPlotLeft + column);
    const char letter = rgb == kLeakColour       ? 'L'
                        : rgb == kTestColour     ? 'T'
                        : rgb == kTrainingColour ? 'R'
                        : rgb == kNoneColour     ? 'N'
                                                 : '?';
    // Adds a letter only when the colour changes from the row above, so the result gives the order
    // of classes without depending on how many rows each one gets. A class that came back lower
    // down would show as a repeat, such as TRT.
    if (letters.empty() || letters.back() != letter) letters += letter;
  }
  return letters;
}

// Each column shows every class among its images, test over training over
// none, except that one leaked image turns the whole column red.
TEST_F(FoldReportTest, MapColumnsShowEveryClassOfTheirImages) {
  const uint32_t L = kLeakColour, T = kTestColour, R = kTrainingColour,
                 N = kNoneColour;
  // With 100 images at width 10, column c shows images 10c to 10c + 9. In the first case image 55
  // is test data of fold 1 through one scene and of fold 2 through the other, so each fold has it
  // in both test and training and column 5 is L in both bands. In the sixth case column 4 holds
  // images 40 to 42 in scene 1, 43 to 45 in scene 2 and 46 to 49 in none, hence TRN.
  static const struct {
    const char* what;
    int images, width;
    const char* labels;
    std::vector<std::vector<std::string>> bands;  // per fold, per column
  } cases[] = {
      {"one leaked image in a column of ten",
       100,
       10,
       "2 2\n0 0 99 1 1\n0 55 55 1 2\n",
       {{"T", "T", "T", "T", "T", "L", "T", "T", "T", "T"},
        {"R", "R", "R", "R", "R", "L", "R", "R", "R", "R"}}},
      {"one test image among training images",
       100,
       10,
       "3 2\n0 0 30 0\n0 31 31 1 1\n0 32 99 0\n",
       {{"R", "R", "R", "TR", "R", "R", "R", "R", "R", "R"},
        {"R", "R", "R", "R", "R", "R", "R", "R", "R", "R"}}},
      {"an image that two scenes put apart leaks",
       100,
       10,
       "2 2\n0 0 99 0\n0 31 31 1 1\n",
       {{"R", "R", "R", "L", "R", "R", "R", "R", "R", "R"},
        {"R", "R", "R", "R", "R", "R", "R", "R", "R", "R"}}},
      {"test and training share a column",
       100,
       10,
       "2 2\n0 0 44 1 1\n0 45 99 1 2\n",
       {{"T", "T", "T", "T", "TR", "R", "R", "R", "R", "R"},
        {"R", "R", "R", "R", "TR", "T", "T", "T", "T", "T"}}},
      {"images in no scene",
       100,
       10,
       "1 1\n0 0 49 1 1\n",
       {{"T", "T", "T", "T", "T", "N", "N", "N", "N", "N"}}},
      {"all three classes in one column",
       100,
       10,
       "2 2\n0 0 42 1 1\n0 43 45 1 2\n",
       {{"T", "T", "T", "T", "TRN", "N", "N", "N", "N", "N"},
        {"R", "R", "R", "R", "TRN", "N", "N", "N", "N", "N"}}},
      {"three columns per image",
       3,
       10,
       "1 2\n0 1 1 1 2\n",
       {{"N", "N", "N", "R", "R", "R", "N", "N", "N"},
        {"N", "N", "N", "T", "T", "T", "N", "N", "N"}}},
  };
  for (const auto& c : cases) {
    writeInputs(c.images, c.labels);
    settings_.width = c.width;
    ASSERT_EQ(run(), 0) << c.what;
    cv::Mat map = cv::imread(settings_.report + ".png", cv::IMREAD_COLOR);
    ASSERT_FALSE(map.empty()) << c.what;
    // The expected table also sets the geometry: one row per fold and one entry per column
    // actually drawn, which is 9 and not 10 in the last case.
    const int folds = static_cast<int>(c.bands.size());
    const int columns = static_cast<int>(c.bands[0].size());
    // Checked before any pixel is read: with another width, the plot would not have the expected
    // columns and the lookups below could fall outside the image.
    ASSERT_EQ(map.cols, SplitMapLayout(folds, columns).width) << c.what;
    SplitMapLayout layout(folds, columns);
    for (int f = 0; f < folds; ++f) {
      for (int col = 0; col < columns; ++col) {
        EXPECT_EQ(columnColours(map, layout, f, col), c.bands[f][col])
            << c.what << ", fold " << f + 1 << ", column " << col;
      }
    }
    // The four colours stand in the bands and the legend only, and every
    // pixel of a band is one of them.
    const int bandsTop = layout.bandTop(0);
    for (int y = 0; y < map.rows; ++y) {
      for (int x = 0; x < map.cols; ++x) {
        uint32_t rgb = rgbAt(map, y, x);
        bool classColour = rgb == L || rgb == T || rgb == R || rgb == N;
        // Dividing by band plus gap gives the fold whose strip holds row y, counting the gap below
        // a band as part of that strip. Rows above the first band divide a negative number, which
        // can truncate to 0 and look like fold 0, so inBand tests y against bandsTop as well and
        // cuts off the gap by the band height.
        int fold =
            (y - bandsTop) / (SplitMapLayout::kBandHeight + layout.bandGap);
        bool inBand = y >= bandsTop && fold < folds &&
                      y < layout.bandTop(fold) + SplitMapLayout::kBandHeight &&
                      x >= SplitMapLayout::kPlotLeft &&
                      x < SplitMapLayout::kPlotLeft + columns;
        if (inBand) {
          ASSERT_TRUE(classColour) << c.what << " at " << x << "," << y;
        } else if (y < layout.legendTop) {
          // Keeps class colours out of margins, gaps and labels, so that a coloured pixel above
          // the legend always means data. Rows from legendTop down are left unchecked because the
          // legend shows the same colours.
          ASSERT_FALSE(classColour) << c.what << " at " << x << "," << y;
        }
      }
    }
  }
}

// Compares the report with what crossSplit really writes for the same inputs, over up to 40 random
// splits. Leaks and uncovered images are counted again here from the names in the fold files, so
// an error in the report's own counting does not repeat itself in the expected values.
TEST_F(FoldReportTest, StatisticsAreThoseOfCrossSplitsFiles) {
  // The fixed seed makes the generator's sequence the same on every run, so a failing round number
  // can be reproduced.
  std::mt19937 random(1221);
  for (int round = 0; round < 40; ++round) {
    RandomSplit split = randomSplit(random);
    // Without folds there are no fold files to compare with.
    if (split.folds == 0) continue;
    writeInputs(split.images, labelText(split));
    settings_.width = 50;
    ASSERT_EQ(run(), 0) << "round " << round;
    nlohmann::json report =
        nlohmann::json::parse(readFile(settings_.report + ".json"));

    // A folder of its own for each round keeps fold files of an earlier split, perhaps with more
    // folds, out of this comparison.
    const std::string out = dir_.path("out" + std::to_string(round));
    ASSERT_EQ(crossSplitInto(settings_.imageSeq, settings_.foldLabels, out), 0);

    EXPECT_EQ(report["images"], split.images);
    EXPECT_EQ(report["scenes"], split.scenes.size());
    // An ASSERT, unlike the counts before it, because the loop below indexes perFold by this
    // number.
    ASSERT_EQ(report["folds"], split.folds);
    std::set<std::string> named;
    for (int k = 0; k < split.folds; ++k) {
      std::string fold = out + "/fold" + std::to_string(k + 1) + "/";
      tbkImageSequence train, test;
      ASSERT_TRUE(train.load(fold + "trainInput.xml"));
      ASSERT_TRUE(test.load(fold + "testInput.xml"));
      std::vector<std::string> trainNames = namesOf(train),
                               testNames = namesOf(test);
      std::set<std::string> inTrain(trainNames.begin(), trainNames.end());
      // A leaked image is one whose name stands in both the training and the test file of the same
      // fold. The set counts it once even if the test file lists it twice.
      std::set<std::string> leaked;
      for (const std::string& name : testNames) {
        if (inTrain.count(name) != 0) leaked.insert(name);
      }
      named.insert(trainNames.begin(), trainNames.end());
      named.insert(testNames.begin(), testNames.end());
      const nlohmann::json& f = report["perFold"][k];
      std::string what =
          "round " + std::to_string(round) + ", fold " + std::to_string(k + 1);
      EXPECT_EQ(f["fold"], k + 1) << what;
      EXPECT_EQ(f["trainImages"], train.size()) << what;
      EXPECT_EQ(f["testImages"], test.size()) << what;
      EXPECT_EQ(f["leakedImages"], leaked.size()) << what;
    }
    // The set named collects names over all folds, so what remains of the image count are the
    // images that no fold file mentions.
    EXPECT_EQ(report["uncoveredImages"], split.images - named.size())
        << "round " << round;
  }
}

// Pins the exact output for one split worked out by hand. The test share leaves out the uncovered
// image: fold 1 has 4 / (2 + 4) = 66.7%, where dividing by all 7 images would give 57.1%. Folds 2
// and 3 tie at 33.3%, and the summary line names the lower one.
TEST_F(FoldReportTest, JsonAndTableOfASmallSplit) {
  // Scene 1 (images 0-3) is test data in fold 1, scene 2 (4-5) in folds 2
  // and 3; image 6 lies in no scene.
  writeInputs(7, "2 3\n0 0 3 1 1\n0 4 5 2 2 3\n");
  std::string table, log;
  ASSERT_EQ(run(&table, &log), 0);
  EXPECT_EQ(table,
            "fold  train images  test images  test share  test scenes  "
            "leaked images\n"
            "   1             2            4       66.7%            1  "
            "            0\n"
            "   2             4            2       33.3%            1  "
            "            0\n"
            "   3             4            2       33.3%            1  "
            "            0\n"
            "test share: smallest 33.3% (fold 2), largest 66.7% (fold 1)\n");
  // Shared by two checks: the log puts "-W- " before this text, while the JSON's warnings list
  // holds it bare.
  const char kWarning[] =
      "fold audit: 1 image lies in no scene and so in no fold (first: image "
      "6, \"i6\")";
  EXPECT_EQ(log, std::string("-W- ") + kWarning + "\n--- wrote " +
                     settings_.report + ".png and " + settings_.report +
                     ".json: 7 images, 2 scenes, 3 folds\n");
  // In nlohmann's brace syntax a list made up only of pairs that begin with a string becomes an
  // object, and other lists become arrays, so perFold is an array of three objects.
  nlohmann::json expected = {{"imageSequence", settings_.imageSeq},
                             {"foldLabels", settings_.foldLabels},
                             {"images", 7},
                             {"scenes", 2},
                             {"folds", 3},
                             {"perFold",
                              {{{"fold", 1},
                                {"trainImages", 2},
                                {"testImages", 4},
                                {"testScenes", 1},
                                {"leakedImages", 0}},
                               {{"fold", 2},
                                {"trainImages", 4},
                                {"testImages", 2},
                                {"testScenes", 1},
                                {"leakedImages", 0}},
                               {{"fold", 3},
                                {"trainImages", 4},
                                {"testImages", 2},
                                {"testScenes", 1},
                                {"leakedImages", 0}}}},
                             {"uncoveredImages", 1},
                             {"warnings", {kWarning}}};
  EXPECT_EQ(nlohmann::json::parse(readFile(settings_.report + ".json")),
            expected);
  // The comparison above ignores key order, so order is checked on the raw text. The 22 characters
  // run up to the opening quote of the first value; sorted keys would have put foldLabels first.
  EXPECT_EQ(readFile(settings_.report + ".json").substr(0, 22),
            "{\n  \"imageSequence\": \"")
      << "keys in the documented order";
}

// The legend is whole at any -width: its words wrap within the map, none
// cut at the right edge (at -width 40 once "leakag"), none left out (at
// -width 1 it once lay past the edge, out of sight).
TEST_F(FoldReportTest, LegendIsWholeAtAnyWidth) {
  writeInputs(6, "2 2\n1 0 2 1 1\n2 3 5 1 2\n");
  for (int width : {1, 40, 120, 1200}) {
    settings_.width = width;
    ASSERT_EQ(run(), 0) << width;
    const cv::Mat map = cv::imread(settings_.report + ".png");
    ASSERT_FALSE(map.empty());
    // The number of columns is worked back from the PNG because it can differ from -width: 6
    // images at width 40 get 6 * 6 = 36 columns. The ASSERT below confirms the result, since a
    // wrong layout would give a wrong legendTop and the scan would cover the wrong rows.
    const SplitMapLayout layout(2, map.cols - SplitMapLayout::kPlotLeft - 16,
                                false);
    ASSERT_EQ(layout.width, map.cols) << width;
    // Dark text below the legend's top, and none in the last columns.
    int ink = 0, atEdge = 0;
    for (int y = layout.legendTop; y < map.rows; ++y) {
      for (int x = 0; x < map.cols; ++x) {
        const cv::Vec3b p = map.at<cv::Vec3b>(y, x);
        // All three channels must be dark, so the strong colours of the legend's samples do not
        // pass for text.
        if (p[0] < 90 && p[1] < 90 && p[2] < 90) {
          ++ink;
          if (x >= map.cols - 2) ++atEdge;
        }
      }
    }
    // Without a minimum of ink, a legend missing altogether would pass the edge check.
    EXPECT_GT(ink, 200) << width;
    EXPECT_EQ(atEdge, 0) << width;
  }
}

// Each case must end in status 1 with a single error line, an empty table and neither output file,
// whether the fault lies in an input, in a limit or in the output path. The fold counts sit at the
// limits: 100001 is one above what crossSplit can make, while 99999 passes that check and fails on
// the size of the map.
TEST_F(FoldReportTest, ErrorsWriteNothing) {
  static const struct {
    const char* what;
    const char* labels;  // null: no label file
    bool sequence;
    const char* report;  // null: the fixture's
    const char* error;   // the start of the error line
  } cases[] = {
      {"no label file", nullptr, true, nullptr,
       "-E- cannot read fold label file "},
      {"malformed label file", "1 2\n0 0 3 1 7\n", true, nullptr,
       "-E- cannot read fold label file "},
      {"negative fold count", "0 -2", true, nullptr,
       "-E- no report made: fold count -2 is negative\n"},
      {"too many folds", "0 100001", true, nullptr,
       "-E- no report made: fold count 100001 is more than the 100000 "
       "folds crossSplit can make\n"},
      {"a map too large", "0 99999", true, nullptr,
       "-E- no report made: the split map of 99999 folds would have "},
      {"no image sequence", "1 2\n0 0 3 1 1\n", false, nullptr,
       "-E- no report made: cannot read image sequence "},
      {"no folder for the report", "1 2\n0 0 3 1 1\n", true, "none/report",
       "-E- no report made: cannot write "},
  };
  for (const auto& c : cases) {
    ::unlink(settings_.imageSeq.c_str());
    ::unlink(settings_.foldLabels.c_str());
    // A std::string must not be built from a null pointer, so a case without labels writes an
    // empty file first and removes it on the next line.
    writeInputs(4, c.labels != nullptr ? c.labels : "");
    if (c.labels == nullptr) ::unlink(settings_.foldLabels.c_str());
    if (!c.sequence) ::unlink(settings_.imageSeq.c_str());
    // Nothing creates the folder "none", so that report path cannot be opened for writing.
    settings_.report = dir_.path(c.report != nullptr ? c.report : "report");
    std::string table, log;
    EXPECT_EQ(run(&table, &log), 1) << c.what;
    EXPECT_NE(log.find(c.error), std::string::npos) << c.what << ": " << log;
    // The first and last "-E- " are at the same place only if there is just one; the check before
    // has already shown that there is at least one.
    EXPECT_EQ(log.find("-E- "), log.rfind("-E- ")) << c.what << ": one error";
    EXPECT_EQ(table, "") << c.what;
    EXPECT_FALSE(exists(settings_.report + ".png")) << c.what;
    EXPECT_FALSE(exists(settings_.report + ".json")) << c.what;
  }
}

// The map's height grows with the folds whatever its width, and the PNG
// encoder takes at most kMaxMapHeight rows: a taller map is refused before
// any work, saying that only fewer folds help; -width is offered only when
// a narrower map would fit.
TEST_F(FoldReportTest, MapLimitsSayWhatHelps) {
  // The limit at the narrowest map, width 1, is the most folds any -width can show. The ASSERT
  // pins it because the first two cases must lie right at it, one just inside and one just
  // outside; a change of layout that moves it calls for new case numbers.
  const int most = mostFoldsForMap(1, false, kMaxMapPixels);
  // (55539 before the legend wrapped its words at the narrowest map.)
  ASSERT_EQ(most, 55534) << "the cases below are around this many folds";
  const std::string fewer = "(no -width makes it fit; a map holds at most " +
                            std::to_string(most) + " folds)\n";
  static const struct {
    int folds;
    int width;
    const char* error;  // null: a run
  } cases[] = {
      {55534, 1, nullptr},  // the tallest map, which encodes
      {55535, 1,
       "would be 1000004 pixels high, more than the 1000000 the PNG "
       "encoder takes "},
      {99999, 1, "would have "},
      {99999, 1200, "would have "},
      {5000, 20000, "would have "},
  };
  for (const auto& c : cases) {
    // Just a header line with no scenes: the map's size depends on the fold count, so scenes are
    // not needed to reach the limit.
    writeInputs(4, "0 " + std::to_string(c.folds));
    settings_.width = c.width;
    std::string log;
    const int status = run(nullptr, &log);
    const std::string what =
        std::to_string(c.folds) + " folds at -width " + std::to_string(c.width);
    if (c.error == nullptr) {
      EXPECT_EQ(status, 0) << what;
      EXPECT_TRUE(exists(settings_.report + ".png")) << what;
      continue;
    }
    EXPECT_EQ(status, 1) << what;
    // Drops whatever was logged before the error, so the next check can ask for the message at
    // position 0.
    std::string line = log.substr(log.find("-E- "));
    EXPECT_EQ(line.find("-E- no report made: the split map of " +
                        std::to_string(c.folds) + " folds " + c.error),
              0u)
        << what << ": " << line;
    // Only 5000 folds at width 20000 is too large because of its width. The other refused cases
    // have more folds than even the narrowest map holds, so their message must not suggest -width
    // and must end with the text in fewer.
    const bool narrowerHelps = c.folds <= most;
    EXPECT_EQ(line.find("a smaller -width helps") != std::string::npos,
              narrowerHelps)
        << line;
    // True when the line ends with fewer. If the text is absent, rfind gives npos and the unsigned
    // difference wraps to line.size() + 1, which is more than fewer.size() here and so counts as
    // not ending with it.
    EXPECT_EQ(line.size() - line.rfind(fewer) == fewer.size(), !narrowerHelps)
        << line;
  }
}

// An output that would land on an input must be refused before anything is written, which is why
// both inputs are read before the run and compared after it. The link case shows that comparing
// path texts is not enough: l.json and labels.txt differ in name but are one file.
TEST_F(FoldReportTest, ReportFilesOnAnInputAreRefused) {
  static const struct {
    const char* what;
    const char* sequence;
    const char* labels;
    const char* report;
    const char* output;  // the file named in the error, and its input
    const char* input;
  } cases[] = {
      {"the sequence", "r.json", "labels.txt", "r", "r.json", "r.json"},
      {"the label file", "seq.xml", "r.png", "r", "r.png", "r.png"},
      {"through a link", "seq.xml", "labels.txt", "l", "l.json", "labels.txt"},
  };
  // The target is relative and so resolved in the scratch folder. It need not exist yet;
  // writeInputs creates labels.txt later.
  ASSERT_EQ(::symlink("labels.txt", dir_.path("l.json").c_str()), 0);
  for (const auto& c : cases) {
    settings_.imageSeq = dir_.path(c.sequence);
    settings_.foldLabels = dir_.path(c.labels);
    settings_.report = dir_.path(c.report);
    // Has to follow the three assignments, since the inputs are written under this case's names,
    // such as r.json for the sequence.
    writeInputs(4, "1 2\n0 0 3 1 1\n");
    const std::string sequence = readFile(settings_.imageSeq);
    const std::string labels = readFile(settings_.foldLabels);
    std::string table, log;
    EXPECT_EQ(run(&table, &log), 1) << c.what;
    EXPECT_EQ(log, "-E- " + dir_.path(c.output) + " is the input " +
                       dir_.path(c.input) + "\n")
        << c.what;
    EXPECT_EQ(readFile(settings_.imageSeq), sequence) << c.what;
    EXPECT_EQ(readFile(settings_.foldLabels), labels) << c.what;
    ::unlink(settings_.imageSeq.c_str());
    ::unlink(settings_.foldLabels.c_str());
  }
}

TEST_F(FoldReportTest, ReportNameMustNameAFile) {
  writeInputs(4, "1 2\n0 0 3 1 1\n");
  // The folder exists, so the refusals below come from the form of the name and not from a missing
  // folder.
  ASSERT_EQ(::mkdir(dir_.path("sub").c_str(), 0777), 0);
  for (const std::string& report : {std::string(), dir_.path("sub/"),
                                    dir_.path("sub/."), dir_.path("sub/..")}) {
    settings_.report = report;
    std::string table, log;
    EXPECT_EQ(run(&table, &log), 1) << report;
    EXPECT_EQ(log,
              "-E- no report made: the report name " +
                  (report.empty()
                       ? "is the empty text"
                       : report + " names a directory, not the file name the "
                                  "report's two files begin with") +
                  "\n");
    EXPECT_EQ(table, "") << report;
  }
  // Names that simply adding an extension would have produced: "sub/" gives sub/.png and "sub/."
  // gives sub/..png, files that a plain directory listing leaves out.
  for (const char* hidden : {"sub/.png", "sub/.json", "sub/..png", "..png"}) {
    EXPECT_FALSE(exists(dir_.path(hidden))) << hidden;
  }
}

// Covers the option rules as well as the width. Just outside the accepted ranges lie widths 0 and
// 20001, -hamming 17 and -htmlPairs 100001, while 0 is valid for the last two. Options can also
// depend on others: -hamming, -threads, -maxPixels and -html are refused without -duplicates, and
// -htmlPairs without -html.
TEST(FoldReportArgsTest, WidthMustBeAWholeNumberInRange) {
  static const struct {
    std::vector<const char*> args;
    bool fits;
    // Compared only when the arguments fit; 1200 is the width expected when -width is not given.
    int width;
  } cases[] = {
      {{"foldReport", "s", "l", "r"}, true, 1200},
      {{"foldReport", "-width", "300", "s", "l", "r"}, true, 300},
      {{"foldReport", "-width", "0", "s", "l", "r"}, false, 0},
      {{"foldReport", "-width", "20001", "s", "l", "r"}, false, 0},
      {{"foldReport", "-width", "12x", "s", "l", "r"}, false, 0},
      {{"foldReport", "-height", "3", "s", "l", "r"}, false, 0},
      {{"foldReport", "-duplicates", "-hamming", "0", "-threads", "3", "s", "l",
        "r"},
       true,
       1200},
      {{"foldReport", "-duplicates", "-hamming", "17", "s", "l", "r"},
       false,
       0},
      {{"foldReport", "-hamming", "2", "s", "l", "r"}, false, 0},
      {{"foldReport", "-threads", "2", "s", "l", "r"}, false, 0},
      {{"foldReport", "-duplicates", "-threads", "0", "s", "l", "r"}, false, 0},
      {{"foldReport", "-duplicates", "-maxPixels", "5", "s", "l", "r"},
       true,
       1200},
      {{"foldReport", "-duplicates", "-maxPixels", "0", "s", "l", "r"},
       false,
       0},
      {{"foldReport", "-maxPixels", "5", "s", "l", "r"}, false, 0},
      {{"foldReport", "-html", "s", "l", "r"}, false, 0},
      {{"foldReport", "-duplicates", "-htmlPairs", "5", "s", "l", "r"},
       false,
       0},
      {{"foldReport", "-duplicates", "-html", "-htmlPairs", "100001", "s", "l",
        "r"},
       false,
       0},
      {{"foldReport", "-duplicates", "-html", "-htmlPairs", "0", "s", "l", "r"},
       true,
       1200},
      {{"foldReport", "s", "l"}, false, 0},
  };
  for (const auto& c : cases) {
    // New settings for each case, so that a width parsed earlier cannot stand in for the default.
    FoldReportSettings settings;
    // Unlike the argv of main, this array has no null pointer after its last entry, so the parser
    // must go by the count alone.
    bool fits = parseFoldReportArgs(static_cast<int>(c.args.size()),
                                    c.args.data(), settings);
    std::string what = std::to_string(c.args.size()) + " arguments, " +
                       (c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(fits, c.fits) << what;
    if (fits) {
      EXPECT_EQ(settings.width, c.width) << what;
      // The last of the three plain arguments is the report name, also when options come before
      // them.
      EXPECT_EQ(settings.report, "r") << what;
    }
  }
}

}  // namespace

}  // namespace tobrik
