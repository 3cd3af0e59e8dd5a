#include "makeFoldLabels/makeFoldLabels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crossSplit/crossSplit.h"
#include "folds/sceneFolds.h"
#include "folds/stratifyScenes.h"
#include "makeImageSequence/makeImageSequence.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

// Scenes are dealt by falling size, each to the fold with the fewest images so far, the lowest on
// a tie. Sizes 5, 3, 3, 2, 1 over two folds give loads of 5/0, 5/3, 5/6, 7/6 and 7/7, hence folds
// 0, 1, 1, 0, 1.
TEST(BalanceScenesTest, LargestFirstToTheEmptiestFold) {
  static const struct {
    std::vector<size_t> sizes;
    int folds;
    // Folds count from 0 and stand in the order of `sizes`, not of dealing: in 2, 9, 2, 2 the 9 is
    // dealt first and takes fold 0, yet its entry is the second.
    std::vector<int> expected;
  } cases[] = {
      {{5, 3, 3, 2, 1}, 2, {0, 1, 1, 0, 1}},
      {{1, 1, 1, 1}, 3, {0, 1, 2, 0}},
      {{2, 9, 2, 2}, 2, {1, 0, 1, 1}},
      {{4, 4, 4}, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(balanceScenes(c.sizes, c.folds, std::nullopt), c.expected)
        << ::testing::PrintToString(c.sizes);
  }
}

// The bound follows from the greedy rule: a scene joins the emptiest fold, so after that step this
// fold leads the emptiest one by no more than the scene's own size.
TEST(BalanceScenesTest, SpreadNeverExceedsTheLargestScene) {
  // The seed is fixed and std::mt19937 yields the same numbers on every platform, so a failing
  // round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    int folds = 2 + static_cast<int>(random() % 9);
    // At least as many scenes as folds, and up to 39 more. With fewer, some fold would have to
    // stay empty and the check on `low` could not hold.
    std::vector<size_t> sizes(static_cast<size_t>(folds) + random() % 40);
    // Odd rounds draw sizes from 1 to 5, which makes ties frequent, even rounds from 1 to 500. No
    // scene is empty, so a load of 0 can only mean a fold without a scene.
    for (size_t& s : sizes) s = 1 + random() % (round % 2 ? 5 : 500);
    for (std::optional<uint64_t> seed :
         {std::optional<uint64_t>(), std::optional<uint64_t>(round)}) {
      std::vector<int> foldOf = balanceScenes(sizes, folds, seed);
      std::vector<size_t> load(static_cast<size_t>(folds), 0);
      for (size_t s = 0; s < sizes.size(); ++s) {
        load[static_cast<size_t>(foldOf[s])] += sizes[s];
      }
      auto [low, high] = std::minmax_element(load.begin(), load.end());
      EXPECT_LE(*high - *low, *std::max_element(sizes.begin(), sizes.end()))
          << "round " << round;
      EXPECT_GT(*low, 0u) << "every fold gets a scene, round " << round;
    }
  }
}

// Hand-checked: scenes go most uneven first; even scores go to the fold
// with fewer images, then the lowest; a move that would even out the
// classes but widen the size gap is not made.
TEST(StratifyScenesTest, HandCheckedCases) {
  static const struct {
    const char* what;
    std::vector<SceneClasses> scenes;
    int folds;
    std::vector<int> expected;
    // One value per fold: the largest gap between a class's share in the fold and in the whole
    // set. In the second case fold 0 has 4 images of class 0 and 1 of class 1, 80% against 50%
    // overall, hence 300; fold 1 has class 1 alone, 100% against 50%, hence 500.
    std::vector<uint64_t> deviations;  // tenths of a point
  } cases[] = {
      {"one scene of each class per fold",
       {{{0, 4}}, {{0, 4}}, {{1, 4}}, {{1, 4}}},
       2,
       {0, 1, 0, 1},
       {0, 0}},
      {"the mixed scene last, to the lowest of two even folds",
       {{{0, 1}, {1, 1}}, {{0, 3}}, {{1, 3}}},
       2,
       {0, 0, 1},
       {300, 500}},
      {"a third of a point rounds down, two thirds up",
       {{{0, 1}, {1, 2}}, {{0, 2}, {1, 1}}, {{0, 3}, {1, 3}}},
       3,
       {0, 1, 2},
       {167, 167, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int> foldOf = stratifyScenes(c.scenes, 2, c.folds, {});
    EXPECT_EQ(foldOf, c.expected) << c.what;
    // In the third case fold 0 has 1 image of 3 in class 0, 33.33% against 50% overall; the gap of
    // 16.67 points comes out as 167 tenths.
    EXPECT_EQ(largestShareDeviations(c.scenes, 2, foldOf, c.folds),
              c.deviations)
        << c.what;
  }
  // Past its limits stratifyScenes() returns an empty vector instead of folds, so a caller has to
  // check the size before indexing. These two scenes hold one image more than
  // kMaxStratifiedImages.
  EXPECT_TRUE(stratifyScenes({{{0, kMaxStratifiedImages}}, {{0, 1}}}, 1, 2, {})
                  .empty());
  EXPECT_TRUE(stratifyScenes({{{0, 1}}}, kMaxStratifiedCells, 2, {}).empty());
}

// On random sets: every fold gets a scene, the same input gives the same
// folds, a seed only reorders, and the classes are spread far more evenly
// than by image counts alone.
TEST(StratifyScenesTest, RandomSetsAreEvenAndRepeatable) {
  std::mt19937 random(11);
  // Sums, over the rounds and both seed settings, of the worst deviation in any fold: once for
  // stratified folds, once for folds balanced by image count. Comparing sums keeps a single
  // unlucky round from failing the test.
  uint64_t stratified = 0, plain = 0;
  for (int round = 0; round < 100; ++round) {
    const int folds = 3 + static_cast<int>(random() % 8);
    const size_t classes = 2 + random() % 9;
    std::vector<SceneClasses> scenes(static_cast<size_t>(folds) +
                                     random() % 300);
    std::vector<size_t> sizes;
    for (SceneClasses& scene : scenes) {
      size_t first = random() % classes;
      scene.push_back({first, 1 + random() % 20});
      size_t second = random() % classes;
      // A scene gets a second class in a third of the cases where the two draws differ. Equal
      // draws add nothing, so no scene lists one class in two entries.
      if (second != first && random() % 3 == 0) {
        scene.push_back({second, 1 + random() % 5});
      }
      // balanceScenes() takes totals only, so the classes are added up: 12 images of one class and
      // 3 of another make a scene of size 15.
      sizes.push_back(0);
      for (const ClassImages& part : scene) sizes.back() += part.images;
    }
    for (std::optional<uint64_t> seed :
         {std::optional<uint64_t>(), std::optional<uint64_t>(round)}) {
      std::vector<int> foldOf = stratifyScenes(scenes, classes, folds, seed);
      ASSERT_EQ(foldOf.size(), scenes.size());
      EXPECT_EQ(stratifyScenes(scenes, classes, folds, seed), foldOf);
      std::vector<size_t> perFold(static_cast<size_t>(folds), 0);
      for (int fold : foldOf) {
        // The range is asserted before the fold serves as an index into `perFold`.
        ASSERT_GE(fold, 0);
        ASSERT_LT(fold, folds);
        ++perFold[static_cast<size_t>(fold)];
      }
      EXPECT_EQ(std::count(perFold.begin(), perFold.end(), 0u), 0)
          << "round " << round;
      std::vector<uint64_t> ours =
          largestShareDeviations(scenes, classes, foldOf, folds);
      std::vector<uint64_t> byCount = largestShareDeviations(
          scenes, classes, balanceScenes(sizes, folds, seed), folds);
      stratified += *std::max_element(ours.begin(), ours.end());
      plain += *std::max_element(byCount.begin(), byCount.end());
    }
  }
  // The stratified sum has to stay under a third of the plain one; multiplying avoids the rounding
  // of an integer division.
  EXPECT_LT(stratified * 3, plain) << stratified << " against " << plain;
}

// Nearly one class per image (a class key that catches a frame number):
// 200,000 images in scenes of three, each its own class.  The search once
// took time growing with classes x scenes (hours here); it keeps the
// budget it has for every input, so this ends as quickly as any other
// split of the size, and every fold still gets scenes.
TEST(StratifyScenesTest, AClassPerImageKeepsTheBudget) {
  const size_t images = 200000, folds = 5;
  std::vector<SceneClasses> scenes(images / 3);
  for (size_t s = 0; s < scenes.size(); ++s) {
    for (size_t i = 0; i < 3; ++i) scenes[s].push_back({s * 3 + i, 1});
  }
  const std::vector<int> foldOf =
      stratifyScenes(scenes, scenes.size() * 3, static_cast<int>(folds), {});
  ASSERT_EQ(foldOf.size(), scenes.size());
  std::vector<size_t> perFold(folds, 0);
  for (int fold : foldOf) ++perFold[static_cast<size_t>(fold)];
  for (size_t count : perFold) {
    EXPECT_NEAR(static_cast<double>(count), scenes.size() / 5.0, 2.0);
  }
}

// Twelve images in eight clips, where the directory is the default scene key. c3 holds images 3, 4
// and 6, with c4's only image between them, so the label file needs nine records for eight scenes.
// The tests adjust settings_ and then call run().
class MakeFoldLabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tbkImageSequence sequence;
    sequence.setDirectory("/data");
    // Clip 3's frames stand apart: one scene, two records.
    for (const char* name : {"c1/a.png", "c1/b.png", "c2/a.png", "c3/a.png",
                             "c3/b.png", "c4/a.png", "c3/c.png", "c5/a.png",
                             "c5/b.png", "c6/a.png", "c7/a.png", "c8/a.png"}) {
      sequence.appendName(name);
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on without a
    // sequence file.
    ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));
    settings_.imageSeq = dir_.path("seq.xml");
    // Just a path so far: ErrorsWriteNothing relies on no label file being there before its first
    // run.
    settings_.foldLabels = dir_.path("labels.txt");
  }
  // Runs the tool on settings_ and returns its status; the console text goes to `out` if one is
  // given. Standard error is not caught here, so tests that check messages put CaptureStderr() and
  // GetCapturedStderr() around the call.
  int run(std::string* out = nullptr) {
    ConsoleOut console;
    int status = runMakeFoldLabels(settings_, console);
    if (out != nullptr) *out = console.text();
    return status;
  }
  ScratchDir dir_;
  MakeFoldLabelsSettings settings_;
};

TEST_F(MakeFoldLabelsTest, FileAndTable) {
  settings_.folds = 3;
  std::string out;
  ASSERT_EQ(run(&out), 0);
  // The first line counts records and folds. A record is scene, first image, last image, 1 and
  // fold, with images from 0, scenes and folds from 1. c3 with its 3 images takes fold 1, c1 and
  // c5 with 2 each take folds 2 and 3; then c2 goes to 2, c4 to 3, and c6, c7 and c8 to 1, 2 and
  // 3.
  EXPECT_EQ(readFile(settings_.foldLabels),
            "9 3\n"
            "1 0 1 1 2\n2 2 2 1 2\n3 3 4 1 1\n4 5 5 1 3\n3 6 6 1 1\n"
            "5 7 8 1 3\n6 9 9 1 1\n7 10 10 1 2\n8 11 11 1 3\n");
  // Each fold tests 4 of the 12 images, which leaves 8 for training and makes 33.3%. Fold 1 gets
  // by with two scenes because c3 alone brings three images.
  EXPECT_EQ(out,
            "fold  test images  test scenes  training images  test share\n"
            "   1            4            2                8       33.3%\n"
            "   2            4            3                8       33.3%\n"
            "   3            4            3                8       33.3%\n");
}

TEST_F(MakeFoldLabelsTest, SeedGivesTheSameFileEverywhere) {
  settings_.folds = 4;
  settings_.seed = 42;
  std::string out;
  ASSERT_EQ(run(&out), 0);
  const std::string first = readFile(settings_.foldLabels);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(readFile(settings_.foldLabels), first);
  // Fixed here: a shuffle that depended on the standard library's
  // distributions would give other folds elsewhere.
  EXPECT_EQ(first,
            "9 4\n"
            "1 0 1 1 2\n2 2 2 1 2\n3 3 4 1 1\n4 5 5 1 3\n3 6 6 1 1\n"
            "5 7 8 1 3\n6 9 9 1 4\n7 10 10 1 4\n8 11 11 1 4\n");
  EXPECT_NE(out.find("\nseed 42\n"), std::string::npos);
}

TEST_F(MakeFoldLabelsTest, SceneKeyAndLeaveOneOut) {
  // The group keeps just the digits before the slash, which still tells the eight clips apart; one
  // fold per scene then gives a header of nine records and eight folds.
  settings_.sceneKey = "([0-9]+)/";
  settings_.leaveOneOut = true;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(readFile(settings_.foldLabels).substr(0, 4), "9 8\n");
  settings_.sceneKey = "c[1-4]";  // no group: the whole match
  settings_.leaveOneOut = false;
  settings_.folds = 2;
  std::string out;
  // The expression covers c1 to c4 only, and a single image without a key fails the whole run.
  EXPECT_EQ(run(&out), 1) << "c5/a.png has no key";
}

// Several groups make one key, joined by "/": names that share the first
// group but not the second are other scenes, and a "/" inside a group
// cannot be told from the joint (the key is text, not a tuple).
TEST(MakeFoldLabelsKeyTest, GroupsJoinedBySlash) {
  static const struct {
    const char* key;
    std::vector<const char*> names;
    const char* scenesOfNames;  // scene number of each name, from 1
  } cases[] = {
      {"^([^/]+)/[^/]+/[^/]+/([^/]+)$",
       {"city/small/car/n1.png", "farm/small/car/n1.png",
        "city/large/bus/n1.png", "city/small/car/n2.png"},
       "1213"},
      {"([a-z]+)_([0-9]+)",
       {"a_1.png", "a_2.png", "b_1.png", "a_1.jpg"},
       "1231"},
      // An empty group still takes part: "x/" and "/x" differ from "x".
      {"^([a-z]*)-([a-z]*)\\.",
       {"x-.png", "-x.png", "x-.jpg", "xy-.png"},
       "1213"},
      {"^(.*)/(.*)/", {"a/b/c/1.png", "a/b/d/1.png", "a/b/c/2.png"}, "121"},
      // A "/" inside a group is no join: "a/b" and "c" is not "a" and "b/c".
      {"^([^_]*)_([^_]*)_",
       {"a/b_c_1.png", "a_b/c_2.png", "a/b_c_3.png", "a\\/b_c_4.png"},
       "1213"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    tbkImageSequence sequence;
    for (const char* name : c.names) sequence.appendName(name);
    ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
    MakeFoldLabelsSettings settings;
    settings.imageSeq = dir.path("seq.xml");
    settings.foldLabels = dir.path("labels.txt");
    settings.sceneKey = c.key;
    settings.leaveOneOut = true;
    ConsoleOut console;
    ASSERT_EQ(runMakeFoldLabels(settings, console), 0) << c.key;
    // No two neighbours share a scene here, so there is one record per
    // image: "scene first last 1 fold".
    std::istringstream file(readFile(settings.foldLabels));
    std::string line, scenes;
    std::getline(file, line);
    while (std::getline(file, line)) scenes += line.substr(0, line.find(' '));
    EXPECT_EQ(scenes, c.scenesOfNames) << c.key;
  }
}

// Enough images that the keys are matched in many tasks on several threads
// and in more than one stretch: the scenes, records and folds must be those
// of the same keys found one name after the other, and an error must name
// the first image without a key, the scene key's verdict first.
TEST(MakeFoldLabelsKeyTest, ManyImagesKeyedAsOneByOne) {
  constexpr size_t kImages = 300000;
  ScratchDir dir;
  // Runs of 7 frames from 5,000 clips in turn, so that scenes come back.
  auto nameOf = [](size_t i) {
    char name[48];
    std::snprintf(name, sizeof name, "clip_%05zu/frame_%07zu.png", i / 7 % 5000,
                  i);
    return std::string(name);
  };
  tbkImageSequence sequence;
  for (size_t i = 0; i < kImages; ++i) sequence.appendName(nameOf(i));
  ASSERT_TRUE(sequence.write(dir.path("seq.xml")));
  // Runs the tool on fresh settings and returns the label file's text, or "status 1" for any
  // failure, so that results compare as strings. A null key leaves the default in place, and `err`
  // receives what went to standard error.
  auto labels = [&](const char* sequenceFile, const char* sceneKey,
                    const char* classKey, std::string* err = nullptr) {
    MakeFoldLabelsSettings settings;
    settings.imageSeq = dir.path(sequenceFile);
    settings.foldLabels = dir.path("labels.txt");
    settings.folds = 5;
    if (sceneKey != nullptr) settings.sceneKey = sceneKey;
    if (classKey != nullptr) settings.stratifyKey = classKey;
    // The label file of the run before is removed, so that its contents cannot be taken for the
    // result of this one.
    std::remove(settings.foldLabels.c_str());
    ConsoleOut console;
    ::testing::internal::CaptureStderr();
    const int status = runMakeFoldLabels(settings, console);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = errors;
    return status == 0 ? readFile(settings.foldLabels) : "status 1";
  };

  // The directory, found four ways: keys of other text in the same order
  // number the scenes alike.
  const std::string byDirectory = labels("seq.xml", nullptr, nullptr);
  // 300,000 images in runs of 7 make 42,857 full runs and one of a single image. Neighbouring runs
  // belong to different clips, so each run is a record of its own: 42,858.
  ASSERT_EQ(byDirectory.substr(0, byDirectory.find('\n')), "42858 5");
  for (const char* key :
       {"^([^/]*)/", "clip_[0-9]+", "^(clip)_([0-9]+)/", "(c)(l)(i)p_(.*)/"}) {
    EXPECT_EQ(labels("seq.xml", key, nullptr), byDirectory) << key;
  }
  // The class is the last digit of the frame number. The other expression below makes longer keys,
  // "frame/5" in place of "5", but the same classes, because its greedy [0-9]* leaves one digit to
  // the group.
  const std::string stratified = labels("seq.xml", nullptr, "([0-9])\\.png$");
  ASSERT_NE(stratified, "status 1");
  EXPECT_EQ(labels("seq.xml", "^(clip)_([0-9]+)/", "(frame)_[0-9]*([0-9])\\."),
            stratified);

  // 150,000 has no class, 150,001 neither a scene key nor a class, and so
  // has 290,000, in the second stretch.
  tbkImageSequence defective;
  for (size_t i = 0; i < kImages; ++i) {
    defective.appendName(i == 150000   ? "clip_00001/frame_x.png"
                         : i == 150001 ? "nothing.png"
                         : i == 290000 ? "other.png"
                                       : nameOf(i));
  }
  ASSERT_TRUE(defective.write(dir.path("defective.xml")));
  static const struct {
    const char* sceneKey;
    const char* classKey;
    const char* error;
  } cases[] = {
      {"clip_([0-9]+)", nullptr,
       "image 150001, \"nothing.png\", has no scene key: the -sceneKey "
       "expression \"clip_([0-9]+)\" does not match it"},
      {"clip_([0-9]+)", "([0-9])\\.png$",
       "image 150000, \"clip_00001/frame_x.png\", has no class"},
      {"clip_|nothing", "([0-9]\\.png$|_x|nothing)",
       "image 290000, \"other.png\", has no scene key"},
  };
  // The first image that fails is the one named. Without a class key 150,000 passes and 150,001 is
  // reported; with one, 150,000 already fails. The third pair of expressions matches both of them,
  // which leaves 290,000.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(labels("defective.xml", c.sceneKey, c.classKey, &err),
              "status 1");
    EXPECT_NE(err.find("-E- " + std::string(c.error)), std::string::npos)
        << c.sceneKey << ": " << err;
  }
}

// The class is the file's first letter here: a, b or c.
TEST_F(MakeFoldLabelsTest, StratifiedTable) {
  settings_.folds = 3;
  settings_.stratifyKey = "/([a-c])";
  std::string out;
  ASSERT_EQ(run(&out), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "fold  test images  test scenes  training images  test share  "
            "max class deviation");
  EXPECT_NE(out.find(" pp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n3 classes\n"), std::string::npos) << out;
  // No warning for classes that fit the folds; one for more classes than a
  // fold holds images.
  for (const char* key : {"/([a-c])", "^(c[0-9]/[a-c])"}) {
    settings_.stratifyKey = key;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(run(), 0) << key;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("-W- -stratifyKey finds") != std::string::npos,
              key[0] == '^')
        << key << "\n"
        << err;
  }
  settings_.stratifyKey = "/([ab])";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "-E- image 6, \"c3/c.png\", has no class: the -stratifyKey "
                "expression \"/([ab])\" does not match it\n"),
            std::string::npos);
}

TEST_F(MakeFoldLabelsTest, ErrorsWriteNothing) {
  // An element that is opened but not closed: the text is 15 characters long, so the parser runs
  // out of input at column 15. The second file is well formed but lists nothing.
  writeFile(dir_.path("bad.xml"), "<ImageSequence>");
  writeFile(dir_.path("empty.xml"), "<ImageSequence/>");
  static const struct {
    const char* what;
    const char* sequence;
    int folds;
    const char* sceneKey;  // null: the default
    // An '@' stands for the scratch directory's path, which is known only at run time.
    const char* error;
  } cases[] = {
      {"fewer scenes than folds", "seq.xml", 9, nullptr,
       "cannot make 9 folds: the image sequence holds only 8 scenes (one "
       "fold needs at least one scene)"},
      {"one fold", "seq.xml", 1, nullptr,
       "cannot make 1 fold: at least 2 are needed"},
      {"more folds than the other tools read", "seq.xml", 100001, nullptr,
       "cannot make 100001 folds: crossSplit and foldReport take at most "
       "100000 folds"},
      {"missing sequence", "none.xml", 2, nullptr,
       "cannot read image sequence @/none.xml: No such file or directory"},
      {"rejected sequence", "bad.xml", 2, nullptr,
       "cannot read image sequence @/bad.xml: line 1, column 15: no element "
       "found"},
      {"empty sequence", "empty.xml", 2, nullptr,
       "image sequence @/empty.xml holds no images: there is nothing to "
       "split"},
      {"invalid expression", "seq.xml", 2, "c(",
       "invalid -sceneKey expression \"c(\": missing ): c("},
      {"a name without a key", "seq.xml", 2, "c[1-4]",
       "image 7, \"c5/a.png\", has no scene key: the -sceneKey expression "
       "\"c[1-4]\" does not match it"},
      // Once an empty key, which put c2 to c8 into one scene.
      {"a key group outside the match", "seq.xml", 2, "(c1)|c[2-8]",
       "image 2, \"c2/a.png\", has no scene key: group 1 of the -sceneKey "
       "expression \"(c1)|c[2-8]\" takes no part in its match"},
      {"a later key group outside the match", "seq.xml", 2, "c([0-9])/(a)?",
       "image 1, \"c1/b.png\", has no scene key: group 2 of the -sceneKey "
       "expression \"c([0-9])/(a)?\" takes no part in its match"},
  };
  for (const auto& c : cases) {
    settings_.imageSeq = dir_.path(c.sequence);
    settings_.folds = c.folds;
    // settings_ lives through the whole loop, so the key of the row before has to be cleared for
    // rows that want the default.
    settings_.sceneKey.reset();
    if (c.sceneKey != nullptr) settings_.sceneKey = c.sceneKey;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1) << c.what;
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected = c.error;
    if (expected.find('@') != std::string::npos) {
      expected.replace(expected.find('@'), 1, dir_.path());
    }
    EXPECT_NE(err.find("-E- " + expected + "\n"), std::string::npos)
        << c.what << ": " << err;
    EXPECT_FALSE(exists(settings_.foldLabels)) << c.what;
  }
}

// One fold per scene must stay within what crossSplit and foldReport read:
// a label file with more folds is refused before it is written.
TEST_F(MakeFoldLabelsTest, LeaveOneOutStopsAtTheFoldLimit) {
  // The largest number of scenes that is accepted, and the first that is refused.
  for (size_t scenes : {size_t{100000}, size_t{100001}}) {
    tbkImageSequence sequence;
    for (size_t i = 0; i < scenes; ++i) {
      sequence.appendName("s" + std::to_string(i) + "/a.png");
    }
    // Replaces the fixture's sequence. Every image has a directory of its own here, so images,
    // scenes, records and folds are equal in number.
    ASSERT_TRUE(sequence.write(settings_.imageSeq));
    settings_.leaveOneOut = true;
    ::testing::internal::CaptureStderr();
    const int status = run();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (scenes == 100000) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(readFile(settings_.foldLabels).substr(0, 14),
                "100000 100000\n");
      // Otherwise the accepted run's file would still be there when the refused run is checked for
      // having written none.
      std::remove(settings_.foldLabels.c_str());
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("-E- cannot make 100001 folds: -leaveOneOut makes one "
                       "fold per scene, and crossSplit and foldReport take at "
                       "most 100000 folds\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(exists(settings_.foldLabels));
  }
}

TEST_F(MakeFoldLabelsTest, LabelFileOnTheSequenceIsRefused) {
  const std::string sequence = readFile(settings_.imageSeq);
  // The target is relative to the directory the link lies in, so it leads to the sequence beside
  // it.
  ASSERT_EQ(::symlink("seq.xml", dir_.path("link.txt").c_str()), 0);
  ASSERT_EQ(::link(settings_.imageSeq.c_str(), dir_.path("hard.txt").c_str()),
            0);
  // Four ways to one file: its own path, a spelling with "./", a symbolic link and a hard link.
  // Comparing path strings would catch the first alone, so the files themselves have to be
  // compared.
  for (const std::string& labels :
       {settings_.imageSeq, dir_.path("./seq.xml"), dir_.path("link.txt"),
        dir_.path("hard.txt")}) {
    settings_.foldLabels = labels;
    settings_.folds = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1) << labels;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "-E- " + labels + " is the input " + settings_.imageSeq + "\n");
    EXPECT_EQ(readFile(settings_.imageSeq), sequence) << labels;
  }
}

TEST_F(MakeFoldLabelsTest, FailedStandardOutputIsWarnedAfterTheFile) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full opens normally but fails writes with ENOSPC, so the table is lost while the label
  // file can still be written.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  settings_.folds = 3;
  int status;
  std::string err;
  {
    // The inner block ends this object's life before the stream under it is closed.
    ConsoleOut out(full);
    ::testing::internal::CaptureStderr();
    status = runMakeFoldLabels(settings_, out);
    err = ::testing::internal::GetCapturedStderr();
  }
  std::fclose(full);
  // The label file is complete, so the lost table costs a warning and leaves the status at 0.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err,
            "-W- cannot write to standard output: No space left on device; "
            "progress lines stopped there\n--- wrote " +
                settings_.foldLabels + ": 12 images, 8 scenes, 3 folds\n");
  EXPECT_EQ(readFile(settings_.foldLabels).substr(0, 4), "9 3\n");
}

// 18446744073709551615 is the largest 64-bit unsigned value and has to be accepted, while "-1" has
// to be refused instead of wrapping round to that same number.
TEST(MakeFoldLabelsArgsTest, OptionsAndUsage) {
  static const struct {
    std::vector<const char*> args;
    bool fits;
  } cases[] = {
      {{"s.xml", "l.txt"}, true},
      {{"-folds", "10", "-seed", "18446744073709551615", "s.xml", "l.txt"},
       true},
      {{"-folds", "ten", "s.xml", "l.txt"}, false},
      {{"-seed", "-1", "s.xml", "l.txt"}, false},
      {{"-leaveOneOut", "-x", "s.xml", "l.txt"}, false},
      {{"s.xml"}, false},
      {{"-stratifyKey", "x", "-folds", "3", "s.xml", "l.txt"}, true},
      // One scene per fold leaves nothing to balance.
      {{"-stratifyKey", "x", "-leaveOneOut", "s.xml", "l.txt"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"makeFoldLabels"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    MakeFoldLabelsSettings s;
    EXPECT_EQ(
        parseMakeFoldLabelsArgs(static_cast<int>(argv.size()), argv.data(), s),
        c.fits)
        << ::testing::PrintToString(c.args);
  }
}

// Frames on disk to folds with no hand-written file: every image is test
// data in exactly one fold, and the audit finds nothing.
TEST(FromFramesToFoldsTest, ThreeToolsEndToEnd) {
  ScratchDir dir;
  std::vector<std::string> expected;
  ASSERT_EQ(::mkdir(dir.path("frames").c_str(), 0777), 0);
  for (int clip = 0; clip < 7; ++clip) {
    std::string clipDir = "frames/clip_" + std::to_string(clip);
    ASSERT_EQ(::mkdir(dir.path(clipDir).c_str(), 0777), 0);
    // Clip k gets k + 1 frames, 28 in all. The files are empty, since these runs need nothing but
    // their names.
    for (int f = 0; f <= clip; ++f) {
      writeFile(dir.path(clipDir + "/f" + std::to_string(f) + ".png"), "");
      // The names arise in sorted order, as clip and frame numbers have one digit each; the
      // comparison at the end relies on that.
      expected.push_back("clip_" + std::to_string(clip) + "/f" +
                         std::to_string(f) + ".png");
    }
  }
  MakeImageSequenceSettings make;
  make.imageDir = dir.path("frames");
  make.imageSeq = dir.path("seq.xml");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runMakeImageSequence(make), 0);
  ::testing::internal::GetCapturedStderr();

  MakeFoldLabelsSettings labels;
  labels.imageSeq = make.imageSeq;
  labels.foldLabels = dir.path("labels.txt");
  labels.folds = 3;
  ConsoleOut table;
  ASSERT_EQ(runMakeFoldLabels(labels, table), 0);

  CrossSplitSettings split;
  split.imageSeq = make.imageSeq;
  split.foldLabels = labels.foldLabels;
  split.outputFolder = dir.path();
  split.createDir = true;
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runCrossSplit(split, out), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a clean audit";

  std::vector<std::string> tested;
  for (int k = 1; k <= 3; ++k) {
    std::string fold = dir.path("fold" + std::to_string(k));
    tbkImageSequence test, train;
    ASSERT_TRUE(test.load(fold + "/testInput.xml"));
    ASSERT_TRUE(train.load(fold + "/trainInput.xml"));
    // The fold files keep the input's directory, "/" included, which each
    // load then follows with one more.
    EXPECT_EQ(test.getDirectory(), dir.path("frames") + "//");
    EXPECT_EQ(test.size() + train.size(), expected.size());
    for (const std::string& name : namesOf(test)) tested.push_back(name);
  }
  std::sort(tested.begin(), tested.end());
  // Equal sorted lists rule out both a frame that is tested twice and one that is not tested at
  // all.
  EXPECT_EQ(tested, expected);
}

}  // namespace

}  // namespace tobrik
