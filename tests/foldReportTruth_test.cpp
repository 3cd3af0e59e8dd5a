// foldReport against the split itself: the map's bands measured in pixels,
// the scene counts beside makeFoldLabels', and the per-image table beside
// crossSplit's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foldReport/foldReport.h"
#include "foldReport/perImageTable.h"
#include "foldReport/sceneNumbers.h"
#include "foldReport/splitMap.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "testSupport.h"

namespace tobrik {

namespace {

void writeSequence(const std::string& path,
                   const std::vector<std::string>& names) {
  tbkImageSequence sequence;
  sequence.setDirectory("/data");
  for (const std::string& name : names) sequence.appendName(name);
  ASSERT_TRUE(sequence.write(path));
}

// Icon themes: <size>/<name>.png, so that grouping by name interleaves the
// scenes (each name once per size), and <name>/<size>.png, where the
// default key (the directory) keeps each scene's images together.
std::vector<std::string> iconNames(bool interleaved, int names, int sizes) {
  std::vector<std::string> out;
  for (int a = 0; a < (interleaved ? sizes : names); ++a) {
    for (int b = 0; b < (interleaved ? names : sizes); ++b) {
      const int size = interleaved ? a : b, name = interleaved ? b : a;
      const std::string icon = "icon" + std::to_string(1000 + name);
      const std::string px = std::to_string(16 + 8 * size);
      out.push_back(interleaved ? px + "/" + icon + ".png"
                                : icon + "/" + px + ".png");
    }
  }
  return out;
}

class FoldReportTruthTest : public ::testing::Test {
 protected:
  // Runs makeFoldLabels on `names` with `key` (none: the default); returns
  // its table.
  std::string makeLabels(const std::vector<std::string>& names, const char* key,
                         int folds = 5) {
    writeSequence(seq_, names);
    MakeFoldLabelsSettings make;
    make.imageSeq = seq_;
    make.foldLabels = labels_;
    make.folds = folds;
    if (key != nullptr) make.sceneKey = key;
    ConsoleOut out;
    EXPECT_EQ(runMakeFoldLabels(make, out), 0);
    return out.text();
  }
  // Runs foldReport; returns its status, with its table.
  int report(FoldReportSettings settings, std::string* table = nullptr) {
    settings.imageSeq = seq_;
    settings.foldLabels = labels_;
    if (settings.report.empty()) settings.report = dir_.path("report");
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = runFoldReport(settings, out);
    ::testing::internal::GetCapturedStderr();
    if (table != nullptr) *table = out.text();
    return status;
  }
  ScratchDir dir_;
  std::string seq_ = dir_.path("seq.xml");
  std::string labels_ = dir_.path("labels.txt");
};

// Returns the share of fold `fold`'s band (all its columns and rows) that
// is `colour`, in percent.
double bandShare(const cv::Mat& map, const SplitMapLayout& layout, int columns,
                 int fold, uint32_t colour) {
  int64_t hits = 0;
  for (int y = 0; y < SplitMapLayout::kBandHeight; ++y) {
    for (int c = 0; c < columns; ++c) {
      hits += rgbAt(map, layout.bandTop(fold) + y,
                    SplitMapLayout::kPlotLeft + c) == colour;
    }
  }
  return 100.0 * static_cast<double>(hits) /
         (SplitMapLayout::kBandHeight * columns);
}

// Every fold's band is as orange as the fold is test data, whether its
// scenes lie together or interleave, in either order.  (A column painted
// orange for any test image among it made an interleaved 20% fold look 60%
// test at the default width, and all of it at width 200.)
TEST_F(FoldReportTruthTest, BandsShowTheTrueTestShare) {
  static const struct {
    bool interleaved;
    int width;
    ImageOrder order;
    double tolerance;  // points
  } cases[] = {
      {true, 1200, ImageOrder::kSequence, 2},
      {true, 200, ImageOrder::kSequence, 5},
      {false, 1200, ImageOrder::kSequence, 2},
      {false, 200, ImageOrder::kSequence, 5},
      {true, 1200, ImageOrder::kScene, 2},
      {true, 200, ImageOrder::kScene, 5},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.interleaved ? "interleaved" : "contiguous") +
        " scenes, width " + std::to_string(c.width) +
        (c.order == ImageOrder::kScene ? ", by scene" : "");
    makeLabels(iconNames(c.interleaved, 1000, 5),
               c.interleaved ? "([^/]+)\\.png$" : nullptr);
    FoldReportSettings settings;
    settings.width = c.width;
    settings.order = c.order;
    ASSERT_EQ(report(settings), 0) << what;
    const nlohmann::json stats =
        nlohmann::json::parse(readFile(dir_.path("report.json")));
    const cv::Mat map = cv::imread(dir_.path("report.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(map.empty()) << what;
    const int columns = MapColumns(5000, c.width).count();
    const SplitMapLayout layout(5, columns);
    for (int f = 0; f < 5; ++f) {
      const double truth =
          100.0 * stats["perFold"][f]["testImages"].get<double>() / 5000;
      EXPECT_NEAR(bandShare(map, layout, columns, f, kTestColour), truth,
                  c.tolerance)
          << what << ", fold " << f + 1;
      EXPECT_NEAR(bandShare(map, layout, columns, f, kTrainingColour),
                  100 - truth, c.tolerance)
          << what << ", fold " << f + 1;
    }
  }
}

// One test image among a million still takes a row of its column, in its
// fold only, and a leaked one still turns its column red.
TEST(SplitMapTest, OneImageAmongAMillionShows) {
  const int64_t images = 1000000;
  static const struct {
    const char* labels;
    uint32_t colour;  // in fold 1 at image 654321's column
  } cases[] = {
      {"3 2\n1 0 654320 0\n2 654321 654321 1 1\n3 654322 999999 0\n",
       kTestColour},
      {"2 2\n1 0 999999 0\n2 654321 654321 1 1\n", kLeakColour},
  };
  for (const auto& c : cases) {
    for (int width : {1200, 200}) {
      std::istringstream in(c.labels);
      Split split;
      const FoldLabelRead read = readFoldLabels(in, "labels.txt", split);
      ASSERT_TRUE(read.ok());
      const MapColumns columns(images, width);
      const auto runs = placeRuns(split, sceneIdsByNumber(read.sceneNumbers),
                                  images, ImageOrder::kSequence);
      const cv::Mat map = drawSplitMap(
          mapShares(split, runs, ImageOrder::kSequence, columns), 2, "t");
      const SplitMapLayout layout(2, columns.count());
      const int column = columns.columnsOf(654321, 654322).first;
      for (int fold : {0, 1}) {
        int hits = 0;
        for (int y = 0; y < SplitMapLayout::kBandHeight; ++y) {
          for (int x = 0; x < columns.count(); ++x) {
            hits += rgbAt(map, layout.bandTop(fold) + y,
                          SplitMapLayout::kPlotLeft + x) == c.colour;
          }
        }
        const int at = rgbAt(map, layout.bandTop(fold),
                             SplitMapLayout::kPlotLeft + column) == c.colour;
        const bool shown = fold == 0;
        EXPECT_EQ(at, shown ? 1 : 0) << c.labels << "width " << width;
        EXPECT_EQ(hits, !shown                    ? 0
                        : c.colour == kLeakColour ? SplitMapLayout::kBandHeight
                                                  : 1)
            << c.labels << "width " << width << ", fold " << fold + 1;
      }
    }
  }
}

// Returns the "test scenes" column of a table whose header names it.
std::vector<int> testScenesColumn(const std::string& table) {
  std::istringstream lines(table);
  std::string header;
  std::getline(lines, header);
  const size_t at = header.find("test scenes");
  const size_t end = at + std::string("test scenes").size();
  std::vector<int> counts;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < end || line.rfind("test share:", 0) == 0) continue;
    if (line.rfind("seed", 0) == 0) continue;
    counts.push_back(std::stoi(line.substr(at, end - at)));
  }
  return counts;
}

// makeFoldLabels writes a record per run of a scene; foldReport counts the
// scenes by number, so both say the same of every file makeFoldLabels
// writes.  Records numbered 0 or below stay one scene each.
TEST_F(FoldReportTruthTest, SceneCountsAgreeWithMakeFoldLabels) {
  static const struct {
    bool interleaved;
    const char* key;
    int scenes;
  } cases[] = {
      {true, "([^/]+)\\.png$", 40},
      {true, nullptr, 3},
      {false, nullptr, 40},
      {false, "^icon([0-9]*)", 40},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.interleaved ? "interleaved" : "") +
                             " key " + (c.key ? c.key : "default");
    const std::string made =
        makeLabels(iconNames(c.interleaved, 40, 3), c.key, 3);
    std::string table;
    ASSERT_EQ(report(FoldReportSettings(), &table), 0) << what;
    EXPECT_EQ(testScenesColumn(table), testScenesColumn(made)) << what;
    const nlohmann::json stats =
        nlohmann::json::parse(readFile(dir_.path("report.json")));
    EXPECT_EQ(stats["scenes"], c.scenes) << what;
    int sum = 0;
    for (int n : testScenesColumn(made)) sum += n;
    EXPECT_EQ(sum, c.scenes) << what;
  }

  // Hand-written: scene 7 has two records (test in fold 1, then in folds 1
  // and 2); the two records numbered 0 are a scene each.
  writeSequence(seq_, {"a", "b", "c", "d", "e", "f"});
  writeFile(labels_, "4 2\n7 0 1 1 1\n0 2 2 1 2\n7 3 4 2 1 2\n0 5 5 1 2\n");
  std::string table;
  ASSERT_EQ(report(FoldReportSettings(), &table), 0);
  EXPECT_EQ(testScenesColumn(table), (std::vector<int>{1, 3}));
  EXPECT_EQ(nlohmann::json::parse(readFile(dir_.path("report.json")))["scenes"],
            3);
}

// Splits a CSV text as RFC 4180 reads it: fields by commas, quoted fields
// with doubled quotes, lines by LF.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    std::string& field = rows.back().back();
    if (quoted) {
      if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (ch == '"') {
        quoted = false;
      } else {
        field += ch;
      }
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == ',') {
      rows.back().emplace_back();
    } else if (ch == '\n') {
      rows.emplace_back(1);
    } else {
      field += ch;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

std::set<int> foldSet(const std::string& cell) {
  std::set<int> folds;
  std::istringstream in(cell);
  for (int f; in >> f;) folds.insert(f);
  return folds;
}

// For every image and fold, the table says test data exactly where
// crossSplit's test file names the image, and training data where its
// training file does; the scene is the first covering record's number.
TEST_F(FoldReportTruthTest, PerImageTableAgreesWithCrossSplitsFiles) {
  std::mt19937 random(2204);
  for (int round = 0; round < 40; ++round) {
    RandomSplit split = randomSplit(random);
    if (split.folds == 0) continue;
    std::vector<std::string> names;
    for (int i = 0; i < split.images; ++i) {
      // Names that need quoting, and one that only looks quoted.
      const char* shapes[] = {"i", "a,b", "say \"hi\"", "\"q\"", "x y"};
      names.push_back(shapes[i % 5] + std::to_string(i));
    }
    writeSequence(seq_, names);
    std::string labels = std::to_string(split.scenes.size()) + " " +
                         std::to_string(split.folds) + "\n";
    std::vector<int> numbers;
    for (size_t s = 0; s < split.scenes.size(); ++s) {
      numbers.push_back(static_cast<int>(s % 4));  // shared numbers, and 0
      labels += std::to_string(numbers.back()) + " " +
                std::to_string(split.scenes[s].start) + " " +
                std::to_string(split.scenes[s].end) + " " +
                std::to_string(split.scenes[s].testFolds.size());
      for (int f : split.scenes[s].testFolds)
        labels += " " + std::to_string(f + 1);
      labels += "\n";
    }
    writeFile(labels_, labels);
    FoldReportSettings settings;
    settings.perImage = true;
    settings.width = 50;
    ASSERT_EQ(report(settings), 0) << "round " << round;

    const std::string out = dir_.path("out" + std::to_string(round));
    ASSERT_EQ(crossSplitInto(seq_, labels_, out), 0);

    const auto rows = parseCsv(readFile(dir_.path("report.csv")));
    ASSERT_EQ(rows.size(), names.size() + 1) << "round " << round;
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"index", "name", "scene", "testFolds",
                                        "trainingFolds"}));
    for (int k = 1; k <= split.folds; ++k) {
      const std::string fold = out + "/fold" + std::to_string(k) + "/";
      tbkImageSequence train, test;
      ASSERT_TRUE(train.load(fold + "trainInput.xml"));
      ASSERT_TRUE(test.load(fold + "testInput.xml"));
      const auto trainNames = namesOf(train), testNames = namesOf(test);
      const std::set<std::string> inTrain(trainNames.begin(), trainNames.end());
      const std::set<std::string> inTest(testNames.begin(), testNames.end());
      for (size_t i = 0; i < names.size(); ++i) {
        const auto& row = rows[i + 1];
        const std::string what = "round " + std::to_string(round) + ", image " +
                                 std::to_string(i) + ", fold " +
                                 std::to_string(k);
        ASSERT_EQ(row.size(), 5u) << what;
        EXPECT_EQ(row[0], std::to_string(i)) << what;
        EXPECT_EQ(row[1], names[i]) << what;
        EXPECT_EQ(foldSet(row[3]).count(k), inTest.count(names[i])) << what;
        EXPECT_EQ(foldSet(row[4]).count(k), inTrain.count(names[i])) << what;
      }
    }
    for (size_t i = 0; i < names.size(); ++i) {
      std::string scene;
      for (size_t s = 0; s < split.scenes.size(); ++s) {
        if (split.scenes[s].start <= static_cast<int>(i) &&
            static_cast<int>(i) <= split.scenes[s].end) {
          scene = std::to_string(numbers[s]);
          break;
        }
      }
      EXPECT_EQ(rows[i + 1][2], scene) << "round " << round << ", image " << i;
    }
  }
}

// The table of many images in many folds is handed on in pieces of whole
// lines, none much above kPerImagePiece, so that foldReport streams it to
// its file (a million images in a thousand folds made 4 GB of text, once
// held whole); the pieces make the table line by line.
TEST(PerImageTableTest, ComesInPiecesOfWholeLines) {
  const int images = 20000, folds = 300;
  tbkImageSequence input;
  for (int i = 0; i < images; ++i) {
    input.appendName("clip" + std::to_string(i / 10) + "/f" +
                     std::to_string(i) + ".png");
  }
  Split split;
  split.folds = folds;
  std::vector<int32_t> numbers;
  for (int s = 0; s < images / 10; ++s) {
    split.addScene(s * 10, s * 10 + 9, {s % folds});
    numbers.push_back(s + 1);
  }
  std::vector<size_t> sizes;
  std::string all;
  ASSERT_TRUE(putPerImageTable(input, split, numbers, [&](std::string_view p) {
    sizes.push_back(p.size());
    EXPECT_EQ(p.back(), '\n');
    all += p;
    return true;
  }));
  EXPECT_GT(sizes.size(), 5u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()),
            kPerImagePiece + 4096);
  const auto rows = parseCsv(all);
  ASSERT_EQ(rows.size(), static_cast<size_t>(images) + 1);
  for (int i : {0, 1, 4567, images - 1}) {
    const auto& row = rows[static_cast<size_t>(i) + 1];
    EXPECT_EQ(row[1], input.nameAt(static_cast<size_t>(i)));
    EXPECT_EQ(row[2], std::to_string(i / 10 + 1));
    EXPECT_EQ(row[3], std::to_string(i / 10 % folds + 1));
    EXPECT_EQ(foldSet(row[4]).size(), static_cast<size_t>(folds - 1));
  }
  // A sink that refuses stops the table there.
  int calls = 0;
  EXPECT_FALSE(putPerImageTable(input, split, numbers,
                                [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A report name ending in .png or .json names the report, not its first
// file; the CSV comes with the other two or not at all.
TEST_F(FoldReportTruthTest, ReportNamesAndTheThirdFile) {
  writeSequence(seq_, {"a", "b", "c", "d"});
  writeFile(labels_, "2 2\n1 0 1 1 1\n2 2 3 1 2\n");
  static const struct {
    const char* report;
    const char* base;  // null: the run fails and writes nothing
  } cases[] = {
      {"r.png", "r"},     {"s.json", "s"},     {"t.png.json", "t.png"},
      {"u.csv", "u.csv"}, {"none/v", nullptr},
  };
  for (const auto& c : cases) {
    FoldReportSettings settings;
    settings.perImage = true;
    settings.report = dir_.path(c.report);
    const int status = report(settings);
    if (c.base == nullptr) {
      EXPECT_EQ(status, 1) << c.report;
      for (const char* ext : {".png", ".json", ".csv"}) {
        EXPECT_FALSE(exists(settings.report + ext)) << c.report << ext;
      }
      continue;
    }
    EXPECT_EQ(status, 0) << c.report;
    for (const char* ext : {".png", ".json", ".csv"}) {
      EXPECT_TRUE(exists(dir_.path(c.base) + ext)) << c.report << ext;
    }
    if (std::string(c.base) != c.report) {
      EXPECT_FALSE(exists(dir_.path(c.report) + ".png")) << c.report;
    }
  }
  EXPECT_EQ(readFile(dir_.path("r.csv")),
            "index,name,scene,testFolds,trainingFolds\n"
            "0,a,1,1,2\n1,b,1,1,2\n2,c,2,2,1\n3,d,2,2,1\n");
}

// The Python lines the README gives turn the table of the shipped example
// into per-fold index lists, the same as crossSplit's files.
TEST_F(FoldReportTruthTest, ReadmePythonReadsTheTable) {
  if (!havePython3()) GTEST_SKIP() << "no python3";
  const std::string source = TOBRIK_SOURCE_DIR;
  const std::string lines = readmePython("## foldReport");
  ASSERT_NE(lines.find("report.csv"), std::string::npos)
      << "the README's Python lines";

  seq_ = source + "/examples/images.xml";
  labels_ = source + "/examples/scenes.txt";
  FoldReportSettings settings;
  settings.perImage = true;
  settings.report = dir_.path("report");
  ASSERT_EQ(report(settings), 0);
  std::string text;
  ASSERT_EQ(
      runPython3(dir_.path(),
                 lines + "\nimport json\n"
                         "print(json.dumps({'test': test, 'train': train}, "
                         "sort_keys=True))\n",
                 text),
      0)
      << text;
  const nlohmann::json printed = nlohmann::json::parse(text);
  // The example: scenes of three images; scene 4 (9-11) is test data in
  // folds 1 and 2.
  const nlohmann::json expected = {{"test",
                                    {{"1", {0, 1, 2, 9, 10, 11}},
                                     {"2", {3, 4, 5, 9, 10, 11}},
                                     {"3", {6, 7, 8}}}},
                                   {"train",
                                    {{"1", {3, 4, 5, 6, 7, 8}},
                                     {"2", {0, 1, 2, 6, 7, 8}},
                                     {"3", {0, 1, 2, 3, 4, 5, 9, 10, 11}}}}};
  EXPECT_EQ(printed, expected);
}

TEST(FoldReportArgsTest, OrderAndPerImage) {
  static const struct {
    std::vector<const char*> args;
    bool fits;
    ImageOrder order;
    bool perImage;
  } cases[] = {
      {{"foldReport", "s", "l", "r"}, true, ImageOrder::kSequence, false},
      {{"foldReport", "-order", "scene", "s", "l", "r"},
       true,
       ImageOrder::kScene,
       false},
      {{"foldReport", "-order", "sequence", "-perImage", "s", "l", "r"},
       true,
       ImageOrder::kSequence,
       true},
      {{"foldReport", "-order", "Scene", "s", "l", "r"},
       false,
       ImageOrder::kSequence,
       false},
      {{"foldReport", "-order", "s", "l", "r"},
       false,
       ImageOrder::kSequence,
       false},
  };
  for (const auto& c : cases) {
    FoldReportSettings settings;
    const bool fits = parseFoldReportArgs(static_cast<int>(c.args.size()),
                                          c.args.data(), settings);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(fits, c.fits) << what;
    if (!fits) continue;
    EXPECT_EQ(settings.order, c.order) << what;
    EXPECT_EQ(settings.perImage, c.perImage) << what;
  }
}

}  // namespace

}  // namespace tobrik
