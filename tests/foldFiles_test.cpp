/*
 * Checks that FoldFiles, which makes the training and test files of a fold from the input and the
 * split, gives the same bytes as the plain route, where assignImagesToFolds fills one image
 * sequence per fold and toXml() turns it into text. Small random splits are compared through
 * text(), a large one through write() and an AtomicFile that is committed and then read back.
 * Names and directories that XML cannot hold must be refused with a message saying where the
 * trouble is.
 */
#include "crossSplit/foldFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "splitModel.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// Names that need escaping, so that reused lines are checked byte for byte.
tbkImageSequence imagesNamed(int count) {
  tbkImageSequence sequence;
  for (int i = 0; i < count; ++i) {
    // Image 5 becomes c1/i&5 followed by a tab and a quote. Groups of four share a folder while
    // the ending changes at each fifth image, so the two patterns shift against each other.
    sequence.appendName("c" + std::to_string(i / 4) + "/i&" +
                        std::to_string(i) + (i % 5 == 0 ? "\t\"" : ""));
  }
  return sequence;
}

TEST(FoldFilesTest, SameBytesAsWritingTheFoldSequences) {
  std::mt19937 random(20261221);
  for (int round = 0; round < 300; ++round) {
    RandomSplit split = randomSplit(random);
    const int images = split.images, folds = split.folds;
    tbkImageSequence input = imagesNamed(images);
    std::vector<tbkImageSequence> train(folds), test(folds);
    ConsoleOut out;
    assignImagesToFolds(input, split, train, test, out);
    const std::string directory = round % 3 == 0 ? "" : "/d&/";
    FoldFiles files(input, split, directory);
    for (int k = 0; k < folds; ++k) {
      // FoldFiles got the directory when it was built; the fold sequences need it before toXml()
      // or the texts would differ. In text() false asks for the training file and true for the
      // test file.
      train[k].setDirectory(directory);
      test[k].setDirectory(directory);
      ASSERT_EQ(files.text(k, false), train[k].toXml())
          << "round " << round << ", fold index " << k;
      ASSERT_EQ(files.text(k, true), test[k].toXml())
          << "round " << round << ", fold index " << k;
    }
  }
}

// Enough images that the lines are formatted on several threads, in chunks
// that cut through runs; scenes overlap and leave gaps, and two names XML
// cannot carry lie in different chunks.
TEST(FoldFilesTest, LargeInputsGiveTheSameFilesAsTheFoldSequences) {
  const int images = 250000, folds = 3;
  tbkImageSequence input = imagesNamed(images);
  tbkImageSequence names;
  for (int i = 0; i < images; ++i) {
    names.appendName(i == 70001 || i == 180001 ? "bad\x02" : input.nameAt(i));
  }
  std::mt19937 random(7);
  Split split;
  split.folds = folds;
  for (int s = 0; s < 40; ++s) {
    int32_t start =
        std::uniform_int_distribution<int32_t>(0, images - 1)(random);
    int32_t length = std::uniform_int_distribution<int32_t>(1, 30000)(random);
    // The end is inclusive and must stay a valid index: start 249000 with length 5000 would reach
    // 254000 and is cut to 249999.
    const int32_t end = std::min(images - 1, start + length);
    std::vector<int> tests;
    for (int k = 0; k < folds; ++k) {
      if (random() % 3 == 0) tests.push_back(k);
    }
    split.addScene(start, end, tests);
  }
  std::vector<tbkImageSequence> train(folds), test(folds);
  ConsoleOut out;
  assignImagesToFolds(names, split, train, test, out);
  FoldFiles files(names, split, "/d/");
  ScratchDir dir;
  int refused = 0, written = 0;
  for (int k = 0; k < folds; ++k) {
    for (bool isTest : {false, true}) {
      tbkImageSequence& expected = (isTest ? test : train)[k];
      expected.setDirectory("/d/");
      std::string what = "fold index " + std::to_string(k) +
                         (isTest ? ", test" : ", training");
      AtomicFile file;
      ASSERT_TRUE(file.open(dir.path("f.xml")));
      // The plain sequence is the judge. Where it has no problem, the file is committed and its
      // bytes are compared; where it has one, write() must report the same problem for the same
      // path, and nothing is committed.
      const std::string problem = expected.storageProblem();
      EXPECT_EQ(files.write(k, isTest, file).message(),
                refusedAs(dir.path("f.xml"), problem))
          << what;
      if (problem.empty()) {
        ++written;
        ASSERT_TRUE(file.commit());
        EXPECT_EQ(readFile(dir.path("f.xml")), expected.toXml()) << what;
      } else {
        ++refused;
      }
    }
  }
  // The standard fixes the output of mt19937 but not how uniform_int_distribution uses it, so the
  // scenes can differ between standard libraries. These two counts fail if a fixture stops
  // covering both outcomes.
  EXPECT_GT(refused, 0) << "the fixture must hold both kinds of file";
  EXPECT_GT(written, 0) << "the fixture must hold both kinds of file";
}

TEST(FoldFilesTest, NamesXmlCannotCarryAreRefusedWithTheirIndexInTheFile) {
  tbkImageSequence input;
  for (const char* name : {"a", "b", "c\x01", "d"}) input.appendName(name);
  // Scene 1 covers 0-1 and is test data in fold 1; scene 2 covers 1-3 twice
  // over in training, so in the training file of fold 1 image 2 stands at
  // index 2 and 3 (after "b", "b").
  Split split;
  split.folds = 1;
  split.addScene(0, 1, {0});
  split.addScene(1, 3, {});
  split.addScene(1, 3, {});
  FoldFiles files(input, split, "/d/");
  ScratchDir dir;
  AtomicFile file;
  ASSERT_TRUE(file.open(dir.path("train.xml")));
  EXPECT_EQ(
      files.write(0, false, file).message(),
      refusedAs(
          dir.path("train.xml"),
          "name 2 \"c\\x01\" cannot be stored in XML (byte 1 is the control "
          "byte 0x01)"));
  AtomicFile testFile;
  ASSERT_TRUE(testFile.open(dir.path("test.xml")));
  // It holds just "a" and "b": a bad name in one file of a fold does not hold back the other.
  EXPECT_TRUE(files.write(0, true, testFile).ok()) << "the test file is fine";

  Split noScenes;
  noScenes.folds = 1;
  // Without scenes there are no names, so the directory alone causes the refusal. 0xE9 opens a
  // three-byte UTF-8 sequence that a slash cannot continue, and bytes are counted from 0, hence
  // byte 2.
  FoldFiles badDirectory(input, noScenes, "/d\xE9/");
  AtomicFile other;
  ASSERT_TRUE(other.open(dir.path("other.xml")));
  EXPECT_EQ(
      badDirectory.write(0, true, other).message(),
      refusedAs(
          dir.path("other.xml"),
          "the directory \"/d\\xE9/\" cannot be stored in XML (byte 2 (0xE9) "
          "is not UTF-8)"));
}

}  // namespace

}  // namespace tobrik
