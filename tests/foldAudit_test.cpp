#include "foldAudit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

using Lines = std::vector<std::string>;

TEST(FoldAuditTest, ReportsWhatRuinsASplit) {
  static const struct {
    const char* what;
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
    std::vector<SceneRange> ranges;
    FoldLabelTable table;
    int folds = readFoldLabels(in, ranges, table).foldCount;
    ASSERT_GE(folds, 0) << c.what;
    tbkImageSequence input;
    for (const std::string& name : c.names) input.appendName(name);
    FoldAuditReport report = auditFolds(ranges, table, folds, input);
    EXPECT_EQ(foldAuditLines(report), c.lines) << c.what;
    EXPECT_EQ(report.clean(), c.lines.empty()) << c.what;
  }
}

TEST(FoldAuditTest, FindsRepeatsPastTheFirstOutOfOrderPair) {
  tbkImageSequence input;
  for (int i = 0; i < 1000; ++i) input.appendName(std::to_string(i % 700));
  FoldAuditReport report = auditFolds({}, FoldLabelTable(), 0, input);
  EXPECT_EQ(report.repeatedNames.count, 300u);
  EXPECT_EQ(report.repeatedNames.firstIndex, 700u);
  EXPECT_EQ(report.firstEarlier, 0u);
  EXPECT_EQ(report.uncovered.count, 1000u);
}

}  // namespace
