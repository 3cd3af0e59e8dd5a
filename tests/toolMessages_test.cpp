/*
 * Checks what the command-line tools say on standard error: the hint for arguments in the wrong
 * order, the single error line for a missing sequence, and the closing line that tells what was
 * written. The fixture makes a matching sequence and label file, and its makeLabels() and report()
 * run one tool with standard error captured and hand back status and text. Where whole messages
 * are compared, rewording one in a tool needs the same change here.
 */
#include "common/toolMessages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/consoleOut.h"
#include "fingerprintImages/fingerprintImages.h"
#include "foldReport/foldReport.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "makeImageSequence/makeImageSequence.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// Starts with a space because it is compared as a direct continuation of the reason for the error.
const char kSequenceHint[] =
    " (this looks like a fold label file: are <imageSeq> and <foldLabels> in "
    "the wrong order?)";
const char kLabelsHint[] =
    " (this looks like an image sequence, which is XML: are <imageSeq> and "
    "<foldLabels> in the wrong order?)";

class ToolMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tbkImageSequence sequence;
    // Only names are stored and no picture is made, so the runs below have to manage without
    // opening an image. The three directories match the three scenes of the label file, which
    // cover images 0 to 1, 2 and 3.
    for (const char* name : {"a/1.png", "a/2.png", "b/1.png", "c/1.png"}) {
      sequence.appendName(name);
    }
    ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));
    writeFile(dir_.path("labels.txt"),
              "3 3\n1 0 1 1 1\n2 2 2 1 2\n3 3 3 1 3\n");
  }
  // `labels` is the file to be written here, while report() reads it.
  int makeLabels(const std::string& seq, const std::string& labels,
                 std::string& err) {
    MakeFoldLabelsSettings settings;
    settings.imageSeq = seq;
    settings.foldLabels = labels;
    settings.folds = 3;
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    int status = runMakeFoldLabels(settings, out);
    // The text is replaced, not added to, so one string can serve several runs in a test.
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }
  int report(const std::string& seq, const std::string& labels,
             std::string& err) {
    FoldReportSettings settings;
    settings.imageSeq = seq;
    settings.foldLabels = labels;
    // A path without an ending: the run makes report.png and report.json from it.
    settings.report = dir_.path("report");
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    int status = runFoldReport(settings, out);
    err = ::testing::internal::GetCapturedStderr();
    return status;
  }
  ScratchDir dir_;
  LoggerGuard logger_;
};

// Returns the error line of what a run logged, without its line end.
std::string errorLine(const std::string& err) {
  size_t start = err.find("-E- ");
  if (start == std::string::npos) return {};
  // Without a line end find() gives npos, the length becomes huge, and substr() takes the rest of
  // the text.
  return err.substr(start, err.find('\n', start) - start);
}

// The image sequence and the label file given the other way round: the
// error says so, and a file of neither kind gets no hint.
TEST_F(ToolMessagesTest, WrongOrderIsHinted) {
  const std::string seq = dir_.path("seq.xml"),
                    labels = dir_.path("labels.txt");
  std::string err;
  EXPECT_EQ(makeLabels(labels, dir_.path("out.txt"), err), 1);
  EXPECT_EQ(errorLine(err), "-E- cannot read image sequence " + labels +
                                ": line 1, column 0: syntax error" +
                                kSequenceHint);
  // A refused run must leave no output file behind.
  EXPECT_FALSE(exists(dir_.path("out.txt")));

  // With both arguments swapped, the label file is the one complained about. To reach the
  // complaint about the sequence, a later call passes `labels` twice, so that the label file
  // itself can be read.
  EXPECT_EQ(report(labels, seq, err), 1);
  const std::string line = errorLine(err);
  // The reason in the middle is left open: the text up to the first colon and the hint at the end
  // are what count.
  EXPECT_EQ(line.substr(0, line.find(':')),
            "-E- cannot read fold label file " + seq)
      << err;
  EXPECT_EQ(line.substr(line.size() - std::strlen(kLabelsHint)), kLabelsHint)
      << err;
  EXPECT_EQ(report(labels, labels, err), 1);
  EXPECT_EQ(errorLine(err), "-E- no report made: cannot read image sequence " +
                                labels + ": line 1, column 0: syntax error" +
                                kSequenceHint);

  // An empty file, a number followed by a letter, a word and a lone number: none of them is enough
  // to take the file for the other kind.
  for (const char* other : {"", "12 x\n", "hello\n", "3\n"}) {
    writeFile(dir_.path("other"), other);
    EXPECT_EQ(makeLabels(dir_.path("other"), dir_.path("out.txt"), err), 1);
    EXPECT_EQ(err.find("this looks like"), std::string::npos) << err;
    EXPECT_EQ(report(seq, dir_.path("other"), err), 1);
    EXPECT_EQ(err.find("this looks like"), std::string::npos) << err;
  }
  // A file that cannot be read gives no hint, since there is no content to judge by.
  EXPECT_EQ(wrongOrderHint(dir_.path("missing"), InputKind::kImageSequence),
            "");
}

// A sequence that does not exist is one error line naming the reason, with
// no warning before it that the file "is empty" (crossSplit alone keeps
// that warning, see its tests).
TEST_F(ToolMessagesTest, MissingSequenceIsOneErrorLine) {
  const std::string missing = dir_.path("missing.xml");
  const std::string labels = dir_.path("labels.txt");
  std::string err;
  EXPECT_EQ(makeLabels(missing, dir_.path("out.txt"), err), 1);
  EXPECT_EQ(err, "-E- cannot read image sequence " + missing +
                     ": No such file or directory\n");
  // The label file is good here, so the missing sequence is the only thing to report.
  EXPECT_EQ(report(missing, labels, err), 1);
  EXPECT_EQ(err, "-E- no report made: cannot read image sequence " + missing +
                     ": No such file or directory\n");
  FingerprintImagesSettings prints;
  prints.imageSeq = missing;
  prints.fingerprints = dir_.path("prints.csv");
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runFingerprintImages(prints, out), 1);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "-E- no fingerprints made: cannot read image sequence " +
                     missing + ": No such file or directory\n");
}

// A run ends with one line on standard error saying what it wrote where;
// an output named as the other kind of file is warned about, not refused.
TEST_F(ToolMessagesTest, RunsSayWhatTheyWroteWhere) {
  std::string err;
  // The capitals show that the ending is recognised whatever its case, though the warning spells
  // it in small letters.
  const std::string labels = dir_.path("labels.XML");
  ASSERT_EQ(makeLabels(dir_.path("seq.xml"), labels, err), 0);
  EXPECT_EQ(err, "-W- fold label file " + labels +
                     " is named like an image sequence (.xml); fold label "
                     "files are text, as .txt\n--- wrote " +
                     labels + ": 4 images, 3 scenes, 3 folds\n");
  EXPECT_TRUE(exists(labels));

  // The same oddly named file draws no warning as an input; the expected text is the closing line
  // alone.
  ASSERT_EQ(report(dir_.path("seq.xml"), labels, err), 0);
  EXPECT_EQ(err, "--- wrote " + dir_.path("report.png") + " and " +
                     dir_.path("report.json") +
                     ": 4 images, 3 scenes, 3 folds\n");

  ASSERT_EQ(::mkdir(dir_.path("frames").c_str(), 0777), 0);
  // An empty file is counted as a png in the expected text, so the ending decides and not the
  // content.
  writeFile(dir_.path("frames/a.png"), "");
  MakeImageSequenceSettings make;
  make.imageDir = dir_.path("frames");
  make.imageSeq = dir_.path("frames.txt");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(runMakeImageSequence(make), 0);
  err = ::testing::internal::GetCapturedStderr();
  // One of each checks the singular forms "1 image" and "1 directory", and the warning about the
  // name has to stand between what was found and what was written.
  EXPECT_EQ(err,
            "--- found 1 image in 1 directory (png 1)\n-W- image sequence " +
                make.imageSeq +
                " is named like a fold label file (.txt); image "
                "sequences are XML, as .xml\n--- wrote " +
                make.imageSeq + ": 1 image\n");
}

}  // namespace

}  // namespace tobrik
