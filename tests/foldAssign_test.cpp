#include "foldAssign.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foldSequences.h"
#include "tbkLogger.h"
#include "testSupport.h"

namespace {

using Names = std::vector<std::string>;

tbkImageSequence imagesNamed(int count) {
  tbkImageSequence sequence;
  for (int i = 0; i < count; ++i)
    sequence.appendName("img" + std::to_string(i));
  return sequence;
}

// Scenes 0-3 (test in fold 1) and 4-5 (test in folds 2 and 3), three folds.
struct Example {
  std::vector<SceneRange> ranges{{0, 3}, {4, 5}};
  FoldLabelTable table;
  Example() {
    table.appendRow({0});
    table.appendRow({1, 2});
  }
};

TEST(FoldTargetsTest, WorkedExamplePerImage) {
  Example example;
  static const struct {
    int image;
    std::vector<int> train, test;
  } cases[] = {
      {0, {1, 2}, {0}}, {3, {1, 2}, {0}}, {4, {0}, {1, 2}},
      {5, {0}, {1, 2}}, {6, {}, {}},      {-1, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> train, test;
    foldTargetsForImage(example.ranges, example.table, 3, c.image, train, test);
    EXPECT_EQ(train, c.train) << "image " << c.image;
    EXPECT_EQ(test, c.test) << "image " << c.image;
  }
}

TEST(AssignTest, WorkedExampleWithSevenImages) {
  Example example;
  tbkImageSequence input = imagesNamed(7);
  std::vector<tbkImageSequence> train(3), test(3);
  ConsoleOut out;
  assignImagesToFolds(input, example.ranges, example.table, 3, train, test,
                      out);
  EXPECT_EQ(out.text(),
            "\n Processing targets for image 0 1 2 *  0"
            "\n Processing targets for image 1 1 2 *  0"
            "\n Processing targets for image 2 1 2 *  0"
            "\n Processing targets for image 3 1 2 *  0"
            "\n Processing targets for image 4 0 *  1 2"
            "\n Processing targets for image 5 0 *  1 2"
            "\n Processing targets for image 6 * ");
  Names first = {"img0", "img1", "img2", "img3"};
  Names second = {"img4", "img5"};
  EXPECT_EQ(namesOf(train[0]), second);
  EXPECT_EQ(namesOf(test[0]), first);
  for (int k : {1, 2}) {
    EXPECT_EQ(namesOf(train[k]), first) << "fold index " << k;
    EXPECT_EQ(namesOf(test[k]), second) << "fold index " << k;
  }
}

// The per-image scan, as the reference the sweep must match.
void assignByScan(const tbkImageSequence& input,
                  const std::vector<SceneRange>& ranges,
                  const FoldLabelTable& table, int foldCount,
                  std::vector<tbkImageSequence>& trainSets,
                  std::vector<tbkImageSequence>& testSets, std::string& out) {
  for (size_t i = 0; i < input.size(); ++i) {
    std::vector<int> train, test;
    foldTargetsForImage(ranges, table, foldCount, static_cast<int64_t>(i),
                        train, test);
    out += "\n Processing targets for image " + std::to_string(i);
    for (int f : train) {
      out += " " + std::to_string(f);
      trainSets[static_cast<size_t>(f)].appendName(input.nameAt(i));
    }
    out += " * ";
    for (int f : test) {
      out += " " + std::to_string(f);
      testSets[static_cast<size_t>(f)].appendName(input.nameAt(i));
    }
  }
}

TEST(AssignTest, SweepMatchesPerImageScanOnRandomTables) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 300; ++round) {
    RandomSplit split = randomSplit(random);
    const int images = split.images, folds = split.folds;
    const std::vector<SceneRange>& ranges = split.ranges;
    const FoldLabelTable& table = split.table;
    tbkImageSequence input = imagesNamed(images);
    std::vector<tbkImageSequence> train(folds), test(folds);
    std::vector<tbkImageSequence> expectedTrain(folds), expectedTest(folds);
    ConsoleOut out;
    std::string expectedOut;
    assignImagesToFolds(input, ranges, table, folds, train, test, out);
    assignByScan(input, ranges, table, folds, expectedTrain, expectedTest,
                 expectedOut);
    ASSERT_EQ(out.text(), expectedOut) << "round " << round;
    for (int k = 0; k < folds; ++k) {
      ASSERT_EQ(namesOf(train[k]), namesOf(expectedTrain[k]))
          << "round " << round << ", fold index " << k;
      ASSERT_EQ(namesOf(test[k]), namesOf(expectedTest[k]))
          << "round " << round << ", fold index " << k;
    }
  }
}

TEST(AssignTest, OverlappingScenesPlaceAnImageTwice) {
  std::vector<SceneRange> ranges{{0, 1}, {1, 2}};
  FoldLabelTable table;
  table.appendRow({});
  table.appendRow({});
  tbkImageSequence input = imagesNamed(3);
  std::vector<tbkImageSequence> train(1), test(1);
  ConsoleOut out;
  assignImagesToFolds(input, ranges, table, 1, train, test, out);
  EXPECT_EQ(namesOf(train[0]), (Names{"img0", "img1", "img1", "img2"}));
  EXPECT_EQ(out.text(),
            "\n Processing targets for image 0 0 * "
            "\n Processing targets for image 1 0 0 * "
            "\n Processing targets for image 2 0 * ");
}

}  // namespace
