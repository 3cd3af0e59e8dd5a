/*
 * Feeds fold splits and image names to auditFolds and compares the findings with lines written out
 * by hand or with a slower count made in the test. The table test goes the whole way from label
 * text through readFoldLabels and auditFolds to foldAuditLines, so it fixes the wording and order
 * of the messages as well. Two random tests with fixed seeds check leaks against
 * foldTargetsForImage and the searches for repeated names against a std::map. The split and the
 * image sequence must be complete before the audit reads them.
 */
#include "folds/foldAudit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "splitModel.h"
#include "testSupport.h"

namespace tobrik {

namespace {

using Lines = std::vector<std::string>;

// The expected lines are compared as one vector, so their order counts: findings about folds
// first, then uncovered images, then scenes reaching outside the sequence, then scenes that run
// backwards. In the first case with such scenes, scene 2 (5 to 3) is reported as reversed and not
// as outside, though there is no image 5, while scene 3 (3 to 9) still covers image 3 and so gives
// fold 2 a test image.
TEST(FoldAuditTest, ReportsWhatRuinsASplit) {
  static const struct {
    const char* what;
    // Scene count and fold count, then per scene a number, the first and last image, the count of
    // test folds and those folds, counted from 1. In "2 2  0 0 2 1 1  0 1 3 0" images 0 to 2 are
    // test data in fold 1 and images 1 to 3 are training data in both folds, so images 1 and 2
    // leak in fold 1.
    const char* labels;
    std::vector<std::string> names;
    Lines lines;
  } cases[] = {
      {"clean split", "2 2  0 0 1 1 1  0 2 3 1 2", {"a", "b", "c", "d"}, {}},
      {"overlapping scenes with different marks",
       "2 2  0 0 2 1 1  0 1 3 0",
       {"a", "b", "c", "d"},
       {"fold audit: fold 1 (index 0): 2 images are both training and test "
        "data, from overlapping scenes with different marks (first: image 1, "
        "\"b\")",
        "fold audit: fold 2 (index 1) has no test images"}},
      {"a fold without training data",
       "1 1  0 0 1 1 1",
       {"a", "b"},
       {"fold audit: fold 1 (index 0) has no training images"}},
      {"scenes that do not fit the sequence",
       "3 2  0 0 1 1 1  0 5 3 1 2  0 3 9 1 2",
       {"a", "b", "c", "d"},
       {"fold audit: 1 image lies in no scene and so in no fold (first: "
        "image 2, \"c\")",
        "fold audit: 1 scene reaches outside the image sequence, which holds "
        "4 images (indices 0 to 3); does the label file belong to it? "
        "(first: scene 3, images 3 to 9)",
        "fold audit: 1 scene starts after its end and covers no image "
        "(first: scene 2, images 5 to 3)"}},
      // The last image is index images - 1: a scene may end there, and is
      // audited as any other, but not one further.
      {"the last scene ends on the last image and leaks there",
       "3 2  0 0 1 1 1  0 2 2 1 2  0 2 2 0",
       {"a", "b", "c"},
       {"fold audit: fold 2 (index 1): 1 image is both training and test "
        "data, from overlapping scenes with different marks (first: image 2, "
        "\"c\")"}},
      {"a scene ends one past the last image",
       "2 2  0 0 1 1 1  0 2 3 1 2",
       {"a", "b", "c"},
       {"fold audit: 1 scene reaches outside the image sequence, which holds "
        "3 images (indices 0 to 2); does the label file belong to it? "
        "(first: scene 2, images 2 to 3)"}},
      {"several uncovered images and a negative start",
       "2 1  0 -2 0 0  0 3 3 1 1",
       {"a", "b", "c", "d", "e"},
       {"fold audit: 3 images lie in no scene and so in no fold (first: "
        "image 1, \"b\")",
        "fold audit: 1 scene reaches outside the image sequence, which holds "
        "5 images (indices 0 to 4); does the label file belong to it? "
        "(first: scene 1, images -2 to 0)"}},
      {"repeated names, sorted",
       "2 2  0 0 2 1 1  0 3 5 1 2",
       {"a", "b", "b", "c", "c", "c"},
       {"fold audit: 3 images repeat a name that stands earlier in the image "
        "sequence, so the same image can be training and test data (first: "
        "image 2, \"b\", as image 1 before it)"}},
      {"repeated names, unsorted",
       "2 2  0 0 2 1 1  0 3 4 1 2",
       {"b", "a", "b", "c", "a"},
       {"fold audit: 2 images repeat a name that stands earlier in the image "
        "sequence, so the same image can be training and test data (first: "
        "image 2, \"b\", as image 0 before it)"}},
      {"no images",
       "1 2  0 0 3 1 1",
       {},
       {"fold audit: the image sequence holds no images",
        "fold audit: 1 scene reaches outside the image sequence, which holds "
        "no images; does the label file belong to it? (first: scene 1, "
        "images 0 to 3)"}},
      {"no folds",
       "1 0  0 0 1 0",
       {"a", "b"},
       {"fold audit: the fold count is 0, so no fold sets are made"}},
      {"control bytes in a name",
       "1 1  0 0 0 1 1",
       {"a", "\x1B[2Jb"},
       {"fold audit: fold 1 (index 0) has no training images",
        "fold audit: 1 image lies in no scene and so in no fold (first: "
        "image 1, \"\\x1B[2Jb\")"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.labels);
    Split split;
    int folds = readFoldLabels(in, "labels.txt", split).foldCount;
    // A failed read gives -1, while 0 is a legal count that the "no folds" case needs. Stopping
    // here keeps a broken label text from showing up as a wrong audit.
    ASSERT_GE(folds, 0) << c.what;
    tbkImageSequence input;
    for (const std::string& name : c.names) input.appendName(name);
    FoldAuditReport report = auditFolds(split, input);
    EXPECT_EQ(foldAuditLines(report), c.lines) << c.what;
    EXPECT_EQ(report.clean(), c.lines.empty()) << c.what;
  }
}

TEST(FoldAuditTest, FindsRepeatsPastTheFirstOutOfOrderPair) {
  tbkImageSequence input;
  // As text the names ascend up to "9" and then drop at "10", so sorted order ends at index 10.
  // From index 700 to 999 they repeat, which makes 300 repeats, the first being "0" again, as at
  // index 0.
  for (int i = 0; i < 1000; ++i) input.appendName(std::to_string(i % 700));
  FoldAuditReport report = auditFolds(Split(), input);
  EXPECT_EQ(report.repeatedNames.count, 300u);
  EXPECT_EQ(report.repeatedNames.firstIndex, 700u);
  EXPECT_EQ(report.firstEarlier, 0u);
  // A split without scenes covers no image.
  EXPECT_EQ(report.uncovered.count, 1000u);
}

// The leakage count against the per-image scan: an image leaks in fold k when
// k stands in both of its lists.
TEST(FoldAuditTest, LeaksAreThoseOfThePerImageScan) {
  std::mt19937 random(4242);
  for (int round = 0; round < 500; ++round) {
    RandomSplit split = randomSplit(random);
    tbkImageSequence input;
    for (int i = 0; i < split.images; ++i) {
      input.appendName("i" + std::to_string(i));
    }
    const FoldAuditReport report = auditFolds(split, input);
    // One tally per fold index, filled the slow way by asking for one image at a time which folds
    // it goes to.
    std::vector<AuditImages> expected(static_cast<size_t>(split.folds));
    for (int i = 0; i < split.images; ++i) {
      std::vector<int> train, test;
      foldTargetsForImage(split, i, train, test);
      for (int k = 0; k < split.folds; ++k) {
        // Testing for zero counts the image once per fold, even if k stood in a list several
        // times.
        if (std::count(train.begin(), train.end(), k) == 0 ||
            std::count(test.begin(), test.end(), k) == 0) {
          continue;
        }
        AuditImages& leak = expected[static_cast<size_t>(k)];
        // Images come in ascending order, so the first hit has the lowest index; raising the count
        // in the same step keeps later hits from replacing it.
        if (leak.count++ == 0) leak.firstIndex = static_cast<size_t>(i);
      }
    }
    // The report lists just the folds that leak, in ascending order, so it is walked with its own
    // position. With leaks in fold indices 0 and 2, entry 1 must be fold 2.
    size_t listed = 0;
    for (int k = 0; k < split.folds; ++k) {
      const AuditImages& want = expected[static_cast<size_t>(k)];
      if (want.count == 0) continue;
      ASSERT_LT(listed, report.leaks.size()) << "round " << round;
      const FoldAuditReport::Leak& leak = report.leaks[listed++];
      EXPECT_EQ(leak.fold, k) << "round " << round;
      EXPECT_EQ(leak.images.count, want.count)
          << "round " << round << ", fold " << k;
      EXPECT_EQ(leak.images.firstIndex, want.firstIndex)
          << "round " << round << ", fold " << k;
    }
    // Catches surplus entries, which the loop above would not reach.
    EXPECT_EQ(listed, report.leaks.size()) << "round " << round;
  }
}

// The sorted and the hashed repeated-name paths, against each other and a
// plain map, on sorted and shuffled names with many repeats.
TEST(FoldAuditTest, RepeatedNamePathsAgree) {
  std::mt19937 random(77);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> names;
    // Between 1 and 60 different names for 0 to 119 images, so the lists range from empty to
    // almost nothing but repeats.
    const int alphabet = 1 + static_cast<int>(random() % 60);
    for (int i = static_cast<int>(random() % 120); i > 0; --i) {
      names.push_back("n" + std::to_string(random() % alphabet));
    }
    for (bool sorted : {true, false}) {
      if (sorted) {
        std::sort(names.begin(), names.end());
      } else {
        std::shuffle(names.begin(), names.end(), random);
      }
      tbkImageSequence input;
      for (const std::string& name : names) input.appendName(name);
      FoldAuditReport expected;
      std::map<std::string, size_t> firstSeen;
      for (size_t i = 0; i < names.size(); ++i) {
        // emplace leaves an existing entry alone, so the map keeps the first index of a name: for
        // b, a, b the third name finds 0.
        auto [where, fresh] = firstSeen.emplace(names[i], i);
        if (fresh) continue;
        if (expected.repeatedNames.count++ == 0) {
          expected.repeatedNames.firstIndex = i;
          expected.repeatedNames.firstName = names[i];
          expected.firstEarlier = where->second;
        }
      }
      FoldAuditReport found, hashed;
      // findRepeatedNames chooses its way of searching itself; the direct call makes the hashed
      // way run on sorted names as well.
      findRepeatedNames(input, found);
      hashRepeatedNames(input, hashed);
      for (const FoldAuditReport* report : {&found, &hashed}) {
        const std::string what =
            "round " + std::to_string(round) +
            (sorted ? ", sorted" : ", shuffled") +
            (report == &found ? ", chosen path" : ", hashed");
        EXPECT_EQ(report->repeatedNames.count, expected.repeatedNames.count)
            << what;
        // Without repeats there is no first one to compare.
        if (expected.repeatedNames.count == 0) continue;
        EXPECT_EQ(report->repeatedNames.firstIndex,
                  expected.repeatedNames.firstIndex)
            << what;
        EXPECT_EQ(report->repeatedNames.firstName,
                  expected.repeatedNames.firstName)
            << what;
        EXPECT_EQ(report->firstEarlier, expected.firstEarlier) << what;
      }
    }
  }
}

}  // namespace

}  // namespace tobrik
