// crossSplit's placement of images against the split model: the progress
// lines that the sweep's line writer puts and the names of the fold files,
// on worked examples and random splits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crossSplit/foldFiles.h"
#include "crossSplit/imageLines.h"
#include "folds/foldRuns.h"
#include "splitModel.h"
#include "testSupport.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

using Names = std::vector<std::string>;

// Image i is named "img" plus i, so a name in a fold sequence shows at once which input position
// it came from.
tbkImageSequence imagesNamed(int count) {
  tbkImageSequence sequence;
  for (int i = 0; i < count; ++i)
    sequence.appendName("img" + std::to_string(i));
  return sequence;
}

// Scenes 0-3 (test in fold 1) and 4-5 (test in folds 2 and 3), three folds.
struct Example : Split {
  // Scene bounds are inclusive and fold indexes count from 0. The listed folds test on the scene
  // and the rest train on it, so images 0 to 3 train folds 1 and 2.
  Example() {
    folds = 3;
    addScene(0, 3, {0});
    addScene(4, 5, {1, 2});
  }
};

TEST(FoldTargetsTest, WorkedExamplePerImage) {
  Example example;
  // Images 0, 3, 4 and 5 are the end points of the two scenes; 6 and -1 lie just outside the table
  // and must give two empty lists.
  static const struct {
    int image;
    std::vector<int> train, test;
  } cases[] = {
      {0, {1, 2}, {0}}, {3, {1, 2}, {0}}, {4, {0}, {1, 2}},
      {5, {0}, {1, 2}}, {6, {}, {}},      {-1, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> train, test;
    foldTargetsForImage(example, c.image, train, test);
    EXPECT_EQ(train, c.train) << "image " << c.image;
    EXPECT_EQ(test, c.test) << "image " << c.image;
  }
}

// What crossSplit makes of `split`: its progress lines to `out`, and the
// fold sequences as its fold files hold them.
void assignBySweep(const tbkImageSequence& input, const Split& split,
                   std::vector<tbkImageSequence>& trainSets,
                   std::vector<tbkImageSequence>& testSets, ConsoleOut& out) {
  // The caller must size both vectors to split.folds beforehand, since they are indexed here and
  // never grown. Results come back through references because ASSERT_TRUE can only be used in a
  // function returning void.
  ImageLineWriter lines(split, out);
  forEachSplitRun(split, static_cast<int64_t>(input.size()),
                  [&](const SplitRun& run) { lines.put(run); });
  FoldFiles files(input, split, "");
  for (int k = 0; k < split.folds; ++k) {
    // The flag passed to text() picks the list: false for training, true for test. Loading the
    // text back also checks that it parses as a sequence.
    ASSERT_TRUE(
        static_cast<bool>(trainSets[static_cast<size_t>(k)].loadFromString(
            files.text(k, false))));
    ASSERT_TRUE(static_cast<bool>(
        testSets[static_cast<size_t>(k)].loadFromString(files.text(k, true))));
  }
}

TEST(AssignTest, WorkedExampleWithSevenImages) {
  Example example;
  tbkImageSequence input = imagesNamed(7);
  // Both implementations face the same literal expectations, so an error they had in common would
  // still show.
  for (bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "crossSplit" : "the model");
    std::vector<tbkImageSequence> train(3), test(3);
    ConsoleOut out;
    if (sweep) {
      assignBySweep(input, example, train, test, out);
    } else {
      assignImagesToFolds(input, example, train, test, out);
    }
    // Each fold index follows a space and " * " parts training from test, hence two spaces before
    // the first test fold. Image 6 is in no scene but still gets a line, with the bare star.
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
    // Folds 1 and 2 both test on the second scene, so their sequences are identical. img6 appears
    // in none.
    for (int k : {1, 2}) {
      EXPECT_EQ(namesOf(train[k]), first) << "fold index " << k;
      EXPECT_EQ(namesOf(test[k]), second) << "fold index " << k;
    }
  }
}

TEST(AssignTest, SweepMatchesPerImageScanOnRandomTables) {
  // The fixed seed repeats the same number sequence on each run, so the round in a failure message
  // can be reached again.
  std::mt19937 random(20261220);
  for (int round = 0; round < 300; ++round) {
    RandomSplit split = randomSplit(random);
    const int images = split.images, folds = split.folds;
    tbkImageSequence input = imagesNamed(images);
    std::vector<tbkImageSequence> train(folds), test(folds);
    std::vector<tbkImageSequence> expectedTrain(folds), expectedTest(folds);
    ConsoleOut out, expectedOut;
    assignBySweep(input, split, train, test, out);
    assignImagesToFolds(input, split, expectedTrain, expectedTest, expectedOut);
    ASSERT_EQ(out.text(), expectedOut.text()) << "round " << round;
    for (int k = 0; k < folds; ++k) {
      ASSERT_EQ(namesOf(train[k]), namesOf(expectedTrain[k]))
          << "round " << round << ", fold index " << k;
      ASSERT_EQ(namesOf(test[k]), namesOf(expectedTest[k]))
          << "round " << round << ", fold index " << k;
    }
  }
}

TEST(AssignTest, OverlappingScenesPlaceAnImageTwice) {
  // Image 1 lies in both scenes, and with no test folds the only fold trains on each. It must
  // therefore appear twice in the sequence and as "0 0" in its line.
  Split split;
  split.folds = 1;
  split.addScene(0, 1, {});
  split.addScene(1, 2, {});
  tbkImageSequence input = imagesNamed(3);
  std::vector<tbkImageSequence> train(1), test(1);
  ConsoleOut out;
  assignBySweep(input, split, train, test, out);
  EXPECT_EQ(namesOf(train[0]), (Names{"img0", "img1", "img1", "img2"}));
  EXPECT_EQ(out.text(),
            "\n Processing targets for image 0 0 * "
            "\n Processing targets for image 1 0 0 * "
            "\n Processing targets for image 2 0 * ");
}

// Lines too long to be held whole are put in slices: three scenes over
// 30,000 folds list 90,000 folds per image, repeats and order as the model's.
TEST(AssignTest, LongLinesAreThoseOfTheModel) {
  Split split;
  split.folds = 30000;
  // Folds 0 and 29999 are the two ends of the range. Fold 17 repeats within one scene and fold 5
  // across two; images 1 and 2 lie in all three scenes, image 4 in none.
  split.addScene(0, 2, {0, 29999});
  split.addScene(1, 3, {5, 17, 17});
  split.addScene(1, 2, {5});
  tbkImageSequence input = imagesNamed(5);
  ConsoleOut out, expected;
  // Only the lines matter here, so the writer is driven directly without building fold files; the
  // 5 must equal the number of input images.
  ImageLineWriter lines(split, out);
  forEachSplitRun(split, 5, [&](const SplitRun& run) { lines.put(run); });
  std::vector<tbkImageSequence> train(30000), test(30000);
  assignImagesToFolds(input, split, train, test, expected);
  // Sizes are compared first, and the texts through EXPECT_TRUE, so that a mismatch doesn't print
  // the huge strings.
  EXPECT_EQ(out.text().size(), expected.text().size());
  EXPECT_TRUE(out.text() == expected.text());
}

}  // namespace

}  // namespace tobrik
