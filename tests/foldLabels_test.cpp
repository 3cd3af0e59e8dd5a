/*
 * Runs readFoldLabels on texts in memory and on real paths, and checks the fold count, the scenes
 * and the error message. The table tests go through read(), which parses a text into a fresh
 * Split, flattens the outcome into a Result and leaves the message in the global errors. Tests
 * that need a path, or a Split with earlier content, call the reader directly. A failed read is
 * expected to give fold count -1, to say what went wrong and to leave the Split as it was.
 */
#include "folds/foldLabels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace tobrik {

namespace {

// Message of the latest read() with a line end, or empty after success. The next read() overwrites
// it, so it must be compared before another text is parsed.
std::string errors;

// The line break stands before each line and not after the last, so a count of 0 gives an empty
// text.
std::string sceneLines(int count) {
  std::string lines;
  for (int s = 1; s <= count; ++s) {
    lines += "\n Processing scene label " + std::to_string(s);
  }
  return lines;
}

// 1 where the scene is test data in fold index `fold`, -1 where training.
int markOf(const Scene& scene, int fold) {
  // binary_search needs testFolds in ascending order. The fold is an index from 0 while label
  // files count from 1, so fold 2 of a file is looked up as 1.
  const std::vector<int>& tests = scene.testFolds;
  return std::binary_search(tests.begin(), tests.end(), fold) ? 1 : -1;
}

struct Result {
  int foldCount;
  std::vector<Scene> ranges;
  std::vector<std::vector<int>> marks;  // per scene, marks of folds 1..N
  std::string out;
};

Result read(const std::string& text) {
  std::istringstream in(text);
  Result result;
  Split split;
  FoldLabelRead read = readFoldLabels(in, "labels.txt", split);
  result.foldCount = read.foldCount;
  errors = read.ok() ? "" : read.status.message() + "\n";
  result.ranges = split.scenes;
  for (const Scene& scene : split.scenes) {
    std::vector<int> row;
    // With no folds the row stays empty but is still added, which is why the "zero folds" case
    // expects {{}, {}} for its two scenes.
    for (int k = 0; k < result.foldCount; ++k) row.push_back(markOf(scene, k));
    result.marks.push_back(row);
  }
  // scenesBegun includes the scene in which a read failed, so it can be larger than the number of
  // scenes kept.
  result.out = sceneLines(static_cast<int>(read.scenesBegun));
  return result;
}

using Marks = std::vector<std::vector<int>>;

TEST(FoldLabelsTest, WorkedExample) {
  // Record 7 covers images 0 to 3 with one test fold, 1; record 8 covers images 4 to 5 with two, 2
  // and 3. The progress lines say 1 and 2, since they count by position and not by the numbers in
  // the file.
  Result r = read("2 3\n7 0 3 1 1\n8 4 5 2 2 3\n");
  EXPECT_EQ(r.foldCount, 3);
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0].start, 0);
  EXPECT_EQ(r.ranges[0].end, 3);
  EXPECT_EQ(r.ranges[1].start, 4);
  EXPECT_EQ(r.ranges[1].end, 5);
  EXPECT_EQ(r.marks, (Marks{{1, -1, -1}, {-1, 1, 1}}));
  EXPECT_EQ(r.out, "\n Processing scene label 1\n Processing scene label 2");
  EXPECT_EQ(errors, "");
}

// The outer limits of what is accepted. A negative scene count means no scenes, so the junk behind
// the header is not read; a test fold given twice marks its fold once; and the reader knows no
// image sequence, so a scene from -5 to 2147483647 passes. The 2000000000 folds cost nothing here
// because marks are built per scene and there is none.
TEST(FoldLabelsTest, AcceptedFiles) {
  static const struct {
    const char* what;
    const char* text;
    int foldCount;
    Marks marks;
  } cases[] = {
      {"no scenes", "0 5", 5, {}},
      {"negative scene count", "-2 4 junk", 4, {}},
      {"no test folds", "1 2  0 0 9 0", 2, {{-1, -1}}},
      {"same fold twice", "1 3  0 0 9 2 2 2", 3, {{-1, 1, -1}}},
      {"one integer per line", "1\n2\n0\n0\n9\n1\n2\n", 2, {{-1, 1}}},
      {"tabs and carriage returns", "1\t2\r\n0\t0\t9\t1\t1\r\n", 2, {{1, -1}}},
      {"anything after the last record",
       "1 2 0 0 9 0 !! not read",
       2,
       {{-1, -1}}},
      {"zero folds", "2 0  0 0 1 0  0 2 3 0", 0, {{}, {}}},
      {"signs and extremes",
       "1 +2  -2147483648 -5 2147483647 +1 +2",
       2,
       {{-1, 1}}},
      {"more folds than can be made", "0 2000000000", 2000000000, {}},
  };
  for (const auto& c : cases) {
    Result r = read(c.text);
    EXPECT_EQ(r.foldCount, c.foldCount) << c.what;
    EXPECT_EQ(r.marks, c.marks) << c.what;
    EXPECT_EQ(r.ranges.size(), c.marks.size()) << c.what;
    EXPECT_EQ(r.out, sceneLines(static_cast<int>(c.marks.size()))) << c.what;
    EXPECT_EQ(errors, "") << c.what;
  }
}

// Messages name the header or the scene, counted from 1 by position, and quote at most 40
// characters of a bad token, followed by three dots if it was longer.
TEST(FoldLabelsTest, MalformedFilesAreLocatedErrors) {
  static const struct {
    const char* text;
    // Scenes begun up to the error, the failing one included: the text declaring 2000000000 scenes
    // has three complete records and ends where the fourth should start, which gives 4. Errors in
    // the header give 0.
    int linesPrinted;
    const char* error;
  } cases[] = {
      {"", 0, "header: unexpected end of file"},
      {"2", 0, "header: unexpected end of file"},
      {"x 3", 0, "header: \"x\" is not an integer"},
      {"2 3.0", 0, "header: \"3.0\" is not an integer"},
      {"1 -1  0 0 1 0", 0,
       "header: fold count -1 is negative while 1 scenes are declared"},
      {"1 2  0 0", 1, "scene 1: unexpected end of file"},
      {"2 2  0 0 1 0  0 2 3 1", 2, "scene 2: unexpected end of file"},
      {"1 2  0 a 1 0", 1, "scene 1: \"a\" is not an integer"},
      {"1 2  0 1- 2 0", 1, "scene 1: \"1-\" is not an integer"},
      {"1 2  0 + 2 0", 1, "scene 1: \"+\" is not an integer"},
      {"1 2  0 0 2147483648 0", 1,
       "scene 1: \"2147483648\" is out of range (a signed 32-bit integer)"},
      {"1 2  0 0 -2147483649 0", 1,
       "scene 1: \"-2147483649\" is out of range (a signed 32-bit integer)"},
      {"1 2  0 0 12345678901234567890123456789012345678901234567890 0", 1,
       "scene 1: \"1234567890123456789012345678901234567890...\" is out of "
       "range (a signed 32-bit integer)"},
      // 41 places whose first 40 read as a number: one token, not two.
      {"1 2  0 0 00000000000000000000000000000000000000007 0", 1,
       "scene 1: \"0000000000000000000000000000000000000000...\" is out of "
       "range (a signed 32-bit integer)"},
      {"2 3  0 0 1 1 3  0 2 3 1 4", 2,
       "scene 2: fold number 4 is outside 1 to 3"},
      {"1 3  0 0 1 1 0", 1, "scene 1: fold number 0 is outside 1 to 3"},
      {"1 0  0 0 1 1 1", 1, "scene 1: fold number 1 is outside 1 to 0"},
      // Once read as no test folds, making the scene training data in all.
      {"1 2  1 0 5 -7", 1, "scene 1: test fold count -7 is negative"},
      {"1 2  0 0 9 -4", 1, "scene 1: test fold count -4 is negative"},
      {"2 3  0 0 1 1 2  0 2 3 -1", 2,
       "scene 2: test fold count -1 is negative"},
      {"2000000000 2  0 0 1 0  0 2 3 0  0 4 5 0", 4,
       "scene 4: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Result r = read(c.text);
    EXPECT_EQ(r.foldCount, -1) << c.text;
    // Good scenes before the error are dropped as well: in "2 3  0 0 1 1 3  0 2 3 1 4" the first
    // record is valid, yet no scene may remain.
    EXPECT_TRUE(r.ranges.empty()) << c.text;
    EXPECT_TRUE(r.marks.empty()) << c.text;
    EXPECT_EQ(r.out, sceneLines(c.linesPrinted)) << c.text;
    EXPECT_EQ(errors, std::string("cannot read fold label file labels.txt: ") +
                          c.error + "\n")
        << c.text;
  }
}

TEST(FoldLabelsTest, FilesThatCannotBeRead) {
  ScratchDir dir;
  std::string path = dir.path("missing.txt");
  Split split;
  FoldLabelRead read = readFoldLabels(path, split);
  EXPECT_EQ(read.foldCount, -1);
  EXPECT_EQ(read.status.message(),
            "cannot read fold label file " + path +
                ": cannot open: No such file or directory");
  // The system's reason goes with it, for a caller to tell it apart.
  EXPECT_EQ(read.status.code(), ENOENT);

  // A directory opens, and fails at the first read.
  read = readFoldLabels(dir.path(), split);
  EXPECT_EQ(read.foldCount, -1);
  EXPECT_EQ(read.status.message(),
            "cannot read fold label file " + dir.path() + ": Is a directory");
  EXPECT_EQ(read.scenesBegun, 0);

  writeFile(path, "1 2\n0 0 1 1 2\n");
  read = readFoldLabels(path, split);
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.foldCount, 2);
  // The same Split went through the two failed reads above, so a size of 1 also shows that they
  // added nothing.
  EXPECT_EQ(split.scenes.size(), 1u);
}

TEST(FoldLabelsTest, EndlessTokenIsRefusedAtOnce) {
  // /dev/zero never ends and holds no white space.
  Split split;
  // The reader has to cut the token while reading, since collecting it whole would never end. The
  // message then quotes 40 zero bytes, each as the four characters \x00.
  FoldLabelRead read = readFoldLabels("/dev/zero", split);
  std::string zeros;
  for (int i = 0; i < 40; ++i) zeros += "\\x00";
  EXPECT_EQ(read.status.message(),
            "cannot read fold label file /dev/zero: "
            "header: \"" +
                zeros + "...\" is not an integer");
}

// A UTF-8 mark is skipped at the very start but is part of a token further on, and a UTF-16 mark
// ends the read with advice. The UTF-16 texts pass their length because a plain C string would
// stop at the first zero byte: 2 bytes for the mark and 2 each for "1", the space and "2" make 8.
// The literals are split so that an escape does not swallow the digit after it.
TEST(FoldLabelsTest, ByteOrderMarks) {
  static const struct {
    const char* what;
    std::string text;
    int foldCount;
    const char* error;
  } cases[] = {
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "1 2 0 0 3 1 1",
       2, ""},
      {"UTF-16 little-endian",
       std::string("\xFF\xFE"
                   "1\0 \0"
                   "2\0",
                   8),
       -1, "the file is UTF-16 text; save it as plain ASCII or UTF-8"},
      {"UTF-16 big-endian",
       std::string("\xFE\xFF\0"
                   "1\0 \0"
                   "2",
                   8),
       -1, "the file is UTF-16 text; save it as plain ASCII or UTF-8"},
      {"a mark past the start",
       "1 \xEF\xBB\xBF"
       "2",
       -1,
       "header: \"\xEF\xBB\xBF"
       "2\" is not an integer"},
      {"control bytes are quoted printable", "\x1B[2J 3", -1,
       "header: \"\\x1B[2J\" is not an integer"},
  };
  for (const auto& c : cases) {
    Result r = read(c.text);
    EXPECT_EQ(r.foldCount, c.foldCount) << c.what;
    std::string expected = *c.error == 0 ? ""
                                         : std::string(
                                               "cannot read fold label file "
                                               "labels.txt: ") +
                                               c.error + "\n";
    EXPECT_EQ(errors, expected) << c.what;
  }
}

TEST(FoldLabelsTest, FailedReadLeavesRowsThatWereThere) {
  Split split;
  split.addScene(0, 4, {1});
  // The first record is valid, the second names fold 9 of 3. A reader that appended scenes as it
  // went would leave images 5 to 6 behind the old scene; the checks want the old scene alone, with
  // its end and test fold unchanged.
  std::istringstream in("2 3  0 5 6 1 1  0 7 8 1 9");
  FoldLabelRead read = readFoldLabels(in, "labels.txt", split);
  EXPECT_FALSE(read.ok());
  ASSERT_EQ(split.scenes.size(), 1u);
  EXPECT_EQ(split.scenes[0].end, 4);
  ASSERT_EQ(split.scenes.size(), 1u);
  EXPECT_EQ(split.scenes[0].testFolds, std::vector<int>{1});
}

}  // namespace

}  // namespace tobrik
