/*
 * Checks a command line tool that divides an image sequence into training and test sets, first
 * through its parser in this process and then by running the built program. The end-to-end tests
 * share a fixture that lays out a small sequence, a fold label file and an output folder in a
 * scratch directory; runTool() starts the program there under chosen limits and hands back its
 * status and streams. Tests compare those and the written XML with expected text, and treeOf()
 * snapshots show whether a failed run disturbed earlier results. Label files count folds from 1,
 * while progress lines count them from 0.
 */
#include "crossSplit/crossSplit.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace tobrik {

namespace {

// Compared byte for byte, uneven spacing included, with both printUsage() and the standard error
// of the real program, so a change to the usage wording has to be made here as well.
const char kUsage[] =
    "TOBRIK (Version: 1.1)\n"
    "\n"
    "USAGE: ./crossSplit [OPTIONS] <imageSeq> <foldLabels> <outputFolder>\n"
    "OPTIONS:\n"
    "  -foldName          :: prefix for the folders for each fold (default :: "
    "fold)\n"
    "  -createDir         :: controls creation of folders for each fold\n"
    "  -globalPath         :: global path for the data directory\n"
    "  -prefix         :: prefix for the names of the fold image sequences\n"
    "\n";

TEST(CommandLineTest, UsageText) {
  std::ostringstream err;
  printUsage(err);
  EXPECT_EQ(err.str(), kUsage);
}

// The last three arguments are taken by position, whatever they look like, and options are read
// from what stands in front of them. So "s", "l", "-createDir" names an output folder "-createDir"
// and sets no flag, while "-foldName", "s", "l", "o" fails because nothing is left in front of the
// last three to be the option's value.
TEST(CommandLineTest, OptionsInFrontOfTheLastThree) {
  static const struct {
    std::vector<const char*> args;  // after the program name
    // When false, the loop does not look at the fields below.
    bool fits;
    const char* imageSeq;
    const char* outputFolder;
    const char* foldName;
    bool createDir;
    const char* globalPath;  // null: absent
    const char* prefix;
  } cases[] = {
      {{"s", "l", "o"}, true, "s", "o", "fold", false, nullptr, nullptr},
      {{}, false, "", "", "", false, nullptr, nullptr},
      {{"s", "l"}, false, "", "", "", false, nullptr, nullptr},
      {{"-foldName", "s", "l", "o"},
       false,
       "",
       "",
       "",
       false,
       nullptr,
       nullptr},
      {{"-foldName", "a", "-foldName", "b", "s", "l", "o"},
       true,
       "s",
       "o",
       "b",
       false,
       nullptr,
       nullptr},
      {{"-createDir", "s", "l", "o"},
       true,
       "s",
       "o",
       "fold",
       true,
       nullptr,
       nullptr},
      {{"-CreateDir", "--prefix", "s", "l", "o"},
       true,
       "s",
       "o",
       "fold",
       false,
       nullptr,
       nullptr},
      {{"x", "s", "l", "o"}, true, "s", "o", "fold", false, nullptr, nullptr},
      {{"-prefix", "-createDir", "s", "l", "o"},
       true,
       "s",
       "o",
       "fold",
       false,
       nullptr,
       "-createDir"},
      {{"-globalPath", "", "-prefix", "p_", "s", "l", "o"},
       true,
       "s",
       "o",
       "fold",
       false,
       "",
       "p_"},
      {{"s", "l", "-createDir"},
       true,
       "s",
       "-createDir",
       "fold",
       false,
       nullptr,
       nullptr},
      {{"-createDir", "-createDir", "-foldName", "f", "s", "l", "o"},
       true,
       "s",
       "o",
       "f",
       true,
       nullptr,
       nullptr},
  };
  // The rows also fix that a repeated option keeps its last value ("a" then "b" gives "b"), that
  // unknown words such as "x" or "-CreateDir" are passed over, and that a value may itself look
  // like an option: "-prefix" followed by "-createDir" sets the prefix and leaves createDir false.
  for (const auto& c : cases) {
    std::vector<const char*> argv{"anyName"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string what = ::testing::PrintToString(c.args);
    // A new object for each row, so that a value set by one command line cannot pass for a default
    // in the next.
    CrossSplitSettings s;
    ASSERT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data(), s),
              c.fits)
        << what;
    if (!c.fits) continue;
    EXPECT_EQ(s.imageSeq, c.imageSeq) << what;
    EXPECT_EQ(s.foldLabels, "l") << what;
    EXPECT_EQ(s.outputFolder, c.outputFolder) << what;
    EXPECT_EQ(s.foldName, c.foldName) << what;
    EXPECT_EQ(s.createDir, c.createDir) << what;
    // Absent and empty are different results: the row with "-globalPath" and "" expects a value
    // that is present and empty.
    EXPECT_EQ(s.globalPath.has_value(), c.globalPath != nullptr) << what;
    if (c.globalPath) {
      EXPECT_EQ(*s.globalPath, c.globalPath) << what;
    }
    EXPECT_EQ(s.prefix.has_value(), c.prefix != nullptr) << what;
    if (c.prefix) {
      EXPECT_EQ(*s.prefix, c.prefix) << what;
    }
  }
}

// status is the exit code, 0 to 255, or -1000 when the program did not exit by itself, for example
// when a signal killed it. After a merged run, out holds both streams and err is empty.
struct ToolRun {
  int status;
  std::string out, err;
};

// How the tool is started, beyond its arguments.
struct Start {
  bool merged = false;        // both streams into one file
  long fileSizeLimit = -1;    // bytes; SIGXFSZ as a shell leaves it
  bool closedStdout = false;  // standard output a pipe nobody reads
  long openFileLimit = -1;    // descriptors, soft and hard
};

// Runs the built crossSplit in `dir`; with `merged`, both streams go to one
// file, as when a user redirects them together.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& args,
                Start start = Start()) {
  const bool merged = start.merged;
  // dir has to be absolute: the child opens these paths after chdir(), while the parent reads them
  // from its own working directory. They lie outside the output folders that treeOf() lists.
  std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  pid_t child = ::fork();
  if (child == 0) {
    // Failures in the child leave through _exit(), which skips the exit handlers and stream
    // flushing inherited from the test process. Codes 100 to 102 tell a failed set-up from the
    // statuses 0, 1 and 255 that the tests expect of the tool.
    if (::chdir(dir.c_str()) != 0) ::_exit(100);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A merged run uses one open file for both descriptors and so one shared write position.
    // Opening the file twice would give each stream its own offset, and their writes would
    // overwrite one another.
    int err = merged
                  ? out
                  : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The read end is closed in the process that created it, so no reader exists and a write to
    // descriptor 1 fails with a broken pipe. The .stdout file opened above then stays empty.
    if (start.closedStdout) {
      int pipeEnds[2];
      if (::pipe(pipeEnds) != 0) ::_exit(102);
      ::close(pipeEnds[0]);
      out = pipeEnds[1];
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Set after the capture files are open but binding for them too, since the limit applies to
    // the files a process extends. A write past it raises SIGXFSZ; with that signal ignored, the
    // write fails as "File too large" instead.
    if (start.fileSizeLimit >= 0) {
      // The default action, which kills: the tool must ignore it itself.
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit limit{static_cast<rlim_t>(start.fileSizeLimit),
                   static_cast<rlim_t>(start.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is one above the highest descriptor number allowed. The capture files stay open
    // across execv() beside the standard streams, so the tool can open fewer files than the number
    // given.
    if (start.openFileLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(start.openFileLimit),
                   static_cast<rlim_t>(start.openFileLimit)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // execv() wants pointers to mutable characters but does not write through them, hence the
    // casts. The pointers borrow from args, which must stay alive until the call, and the list has
    // to end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(CROSSSPLIT_EXE)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CROSSSPLIT_EXE, argv.data());
    ::_exit(101);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read after waitpid(), when the tool can write no more, and before the files are removed.
  // WEXITSTATUS has a meaning only after a normal exit, so another ending becomes -1000, which
  // matches no expected status.
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1000,
              readFile(outPath), merged ? "" : readFile(errPath)};
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}

// Scene lines give the record's position (1, 2), not its label field (7, 8). An image line lists
// the folds that train on the image, then "*", then those that test on it: image 4 is tested in
// folds 2 and 3, so it reads "0 *  1 2". Image 6 lies in no scene and has nothing on either side.
const char kExampleOut[] =
    "\n Processing scene label 1\n Processing scene label 2"
    "\n\nTotal folds\n3"
    "\n Processing targets for image 0 1 2 *  0"
    "\n Processing targets for image 1 1 2 *  0"
    "\n Processing targets for image 2 1 2 *  0"
    "\n Processing targets for image 3 1 2 *  0"
    "\n Processing targets for image 4 0 *  1 2"
    "\n Processing targets for image 5 0 *  1 2"
    "\n Processing targets for image 6 * ";

const char kExampleAudit[] =
    "-W- fold audit: 1 image lies in no scene and so in no fold (first: "
    "image 6, \"i6\")\n";

// Googletest builds a new fixture object for each test, so SetUp() lays the inputs out afresh and
// a test may rewrite them. Names given to file() are relative to the scratch directory, like the
// arguments given to the tool.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The header gives the scene count and the fold count. A record is a label, the first and last
    // image, how many folds test on the scene, and those fold numbers. "8 4 5 2 2 3" thus puts
    // images 4 and 5 in the test sets of two folds, 2 and 3, and in the training set of fold 1.
    writeFile(dir_.path("labels.txt"), "2 3\n7 0 3 1 1\n8 4 5 2 2 3\n");
    writeFile(
        dir_.path("seq.xml"),
        sequenceFile("/data", {"i0", "i1", "i2", "i3", "i4", "i5", "i6"}));
    // The output folder has to exist beforehand: -createDir makes the fold directories inside it
    // but not the folder itself.
    ASSERT_EQ(::mkdir(dir_.path("out").c_str(), 0777), 0);
  }
  std::string file(const std::string& name) {
    return readFile(dir_.path(name));
  }
  ScratchDir dir_;
};

TEST_F(EndToEndTest, WorkedExample) {
  ToolRun run =
      runTool(dir_.path(), {"-createDir", "seq.xml", "labels.txt", "out"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kExampleOut);
  EXPECT_EQ(run.err, kExampleAudit);
  // Fold 1 tests on the first scene and trains on the second; folds 2 and 3 do the reverse. i6
  // appears in no file, and the directory "/data" comes out as "/data/".
  std::vector<std::string> first{"i0", "i1", "i2", "i3"}, second{"i4", "i5"};
  EXPECT_EQ(file("out/fold1/trainInput.xml"), sequenceFile("/data/", second));
  EXPECT_EQ(file("out/fold1/testInput.xml"), sequenceFile("/data/", first));
  for (const char* fold : {"out/fold2/", "out/fold3/"}) {
    EXPECT_EQ(file(std::string(fold) + "trainInput.xml"),
              sequenceFile("/data/", first));
    EXPECT_EQ(file(std::string(fold) + "testInput.xml"),
              sequenceFile("/data/", second));
  }
  EXPECT_FALSE(exists(dir_.path("out/fold4")));
}

TEST_F(EndToEndTest, UsageWhateverTheProgramName) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"seq.xml", "labels.txt"},
        {"-foldName", "seq.xml", "labels.txt", "out"}}) {
    ToolRun run = runTool(dir_.path(), args);
    EXPECT_EQ(run.status, 255) << "-1 as an exit status";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
  }
}

// Returns the names of the files under `dir`, with their bytes, so that a
// whole tree can be compared before and after a run.
std::vector<std::pair<std::string, std::string>> treeOf(
    const std::string& dir, const std::string& under = "") {
  std::vector<std::pair<std::string, std::string>> files;
  DIR* handle = ::opendir((dir + "/" + under).c_str());
  // A missing or unreadable directory gives an empty list, just as an empty one does, and
  // directories themselves are not listed. Callers that care about a directory check it with
  // exists() as well.
  if (handle == nullptr) return files;
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = under.empty() ? name : under + "/" + name;
    struct stat info;
    ::stat((dir + "/" + path).c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      auto inner = treeOf(dir, path);
      files.insert(files.end(), inner.begin(), inner.end());
    } else {
      files.emplace_back(path, readFile(dir + "/" + path));
    }
  }
  ::closedir(handle);
  // readdir() returns names in no fixed order; sorting makes two snapshots comparable with ==.
  std::sort(files.begin(), files.end());
  return files;
}

// A good run fills the tree once, then each row runs over it. The two rows with status 0 write the
// same split again, so one snapshot serves for the whole table.
TEST_F(EndToEndTest, FaultsLoseNothingAndSayWhy) {
  ASSERT_EQ(::mkdir(dir_.path("labels.d").c_str(), 0777), 0);
  writeFile(dir_.path("bom.txt"),
            "\xEF\xBB\xBF"
            "2 3\n7 0 3 1 1\n8 4 5 2 2 3\n");
  writeFile(dir_.path("bad-name.xml"),
            sequenceFile("/data", {"i0", "i1", "caf\xE9", "i3"}));
  static const struct {
    const char* what;
    std::vector<std::string> args;
    // The values follow the order of Start's fields: {false, 1000, false} means separate streams,
    // a limit of 1000 bytes and an open standard output. The 1200-character directory alone
    // exceeds that limit, so the first fold file cannot be completed.
    Start start;
    int status;
    const char* errLine;  // a line standard error must hold
  } cases[] = {
      {"full disk",
       {"-globalPath", std::string(1200, 'd'), "seq.xml", "labels.txt", "out"},
       {false, 1000, false},
       1,
       "-E- cannot write image sequence out/fold1/trainInput.xml: File too "
       "large\n"},
      {"missing image sequence",
       {"nothere.xml", "labels.txt", "out"},
       {},
       1,
       "-E- no fold sets made: cannot read image sequence nothere.xml: No "
       "such file or directory\n"},
      {"truncated image sequence",
       {"cut.xml", "labels.txt", "out"},
       {},
       1,
       "-E- no fold sets made: cannot read image sequence cut.xml: line 5, "
       "column 2: unclosed token\n"},
      {"a directory XML cannot carry",
       {"-globalPath", "/d\x01/", "seq.xml", "labels.txt", "out"},
       {},
       1,
       "-E- cannot write image sequence out/fold1/trainInput.xml: the "
       "directory \"/d\\x01/\" cannot be stored in XML (byte 2 is the "
       "control byte 0x01)\n"},
      {"a sequence XML does not accept",
       {"bad-name.xml", "labels.txt", "out"},
       {},
       1,
       "-E- no fold sets made: cannot read image sequence bad-name.xml: line "
       "6, column 18: not well-formed (invalid token)\n"},
      {"every fold on one path",
       {"-prefix", "../", "seq.xml", "labels.txt", "out"},
       {},
       1,
       "-E- no fold sets made: out/fold1/../trainInput.xml and "
       "out/fold2/../trainInput.xml are the same file (out/trainInput.xml)\n"},
      {"empty output folder",
       {"seq.xml", "labels.txt", ""},
       {},
       1,
       "-E- no fold sets made: the output folder is the empty text\n"},
      {"a directory as fold label file",
       {"seq.xml", "labels.d", "out"},
       {},
       1,
       "-E- cannot read fold label file labels.d: Is a directory\n"},
      {"an endless fold label file",
       {"seq.xml", "/dev/zero", "out"},
       {},
       1,
       "-E- cannot read fold label file /dev/zero: header: "
       "\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x0"
       "0"
       "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
       "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00...\" is "
       "not an integer\n"},
      {"fold directory cannot be made",
       {"-createDir", "seq.xml", "labels.txt", "seq.xml"},
       {},
       1,
       "-E- cannot create fold directory seq.xml/fold1: Not a directory\n"},
      {"byte-order mark", {"seq.xml", "bom.txt", "out"}, {}, 0, kExampleAudit},
      {"standard output closed",
       {"seq.xml", "labels.txt", "out"},
       {false, -1, true},
       0,
       "-W- cannot write to standard output: Broken pipe; progress lines "
       "stopped there\n"},
  };
  writeFile(dir_.path("cut.xml"),
            sequenceFile("/data", {"i0", "i1"}).substr(0, 70));
  ToolRun good =
      runTool(dir_.path(), {"-createDir", "seq.xml", "labels.txt", "out"});
  ASSERT_EQ(good.status, 0);
  const auto previous = treeOf(dir_.path("out"));
  // Three folds with two files each. The count matters because treeOf() also returns an empty list
  // for a missing directory, and two empty lists would compare equal below.
  ASSERT_EQ(previous.size(), 6u);
  for (const auto& c : cases) {
    ToolRun run = runTool(dir_.path(), c.args, c.start);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_NE(run.err.find(c.errLine), std::string::npos) << c.what << "\n"
                                                          << run.err;
    // Whatever happened, nothing half-written is left, and the tree is
    // either the earlier run's or this one's (the same here).
    EXPECT_EQ(treeOf(dir_.path("out")), previous) << c.what;
  }
}

// Inputs have to be recognised as files, not by their names: the second and fourth rows reach the
// sequence through a path that differs from the one given on the command line.
TEST_F(EndToEndTest, FoldFileOnAnInputIsRefused) {
  const std::string sequence = file("seq.xml");
  const std::string labels = file("labels.txt");
  for (const char* dir : {"out/fold1", "out/fold2", "out/fold3", "out/f1"}) {
    ASSERT_EQ(::mkdir(dir_.path(dir).c_str(), 0777), 0);
  }
  writeFile(dir_.path("out/fold2/testInput.xml"), sequence);
  writeFile(dir_.path("out/f1/testInput.xml"), labels);
  // A single fold, because with the prefix "../../" several folds would share one path, which is
  // an error of its own.
  writeFile(dir_.path("one.txt"), "1 1\n0 0 6 1 1\n");
  // A relative link is resolved from the directory that holds it, out/fold3, so two steps up lead
  // to the scratch directory's seq.xml.
  ASSERT_EQ(
      ::symlink("../../seq.xml", dir_.path("out/fold3/trainInput.xml").c_str()),
      0);
  static const struct {
    const char* what;
    std::vector<std::string> args;
    const char* errLine;
  } cases[] = {
      {"the sequence in a fold directory",
       {"out/fold2/testInput.xml", "labels.txt", "out"},
       "-E- out/fold2/testInput.xml is the input out/fold2/testInput.xml\n"},
      {"a link in a fold directory to the sequence",
       {"seq.xml", "labels.txt", "out"},
       "-E- out/fold3/trainInput.xml is the input seq.xml\n"},
      {"the label file, by -foldName",
       {"-foldName", "f", "seq.xml", "out/f1/testInput.xml", "out"},
       "-E- out/f1/testInput.xml is the input out/f1/testInput.xml\n"},
      {"the sequence, by -prefix",
       {"-prefix", "../../", "seq.xml", "one.txt", "out"},
       "-E- out/fold1/../../trainInput.xml is the input seq.xml\n"},
  };
  // seq.xml becomes a link to the renamed file. The -prefix row then aims at
  // out/fold1/../../trainInput.xml, which is the scratch directory's trainInput.xml and so the
  // very file behind seq.xml.
  ASSERT_EQ(::rename(dir_.path("seq.xml").c_str(),
                     dir_.path("trainInput.xml").c_str()),
            0);
  ASSERT_EQ(::symlink("trainInput.xml", dir_.path("seq.xml").c_str()), 0);
  for (const auto& c : cases) {
    ToolRun run = runTool(dir_.path(), c.args);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.err.find(c.errLine), std::string::npos) << c.what << "\n"
                                                          << run.err;
    // The contents are compared after each run, since merely opening an input for truncation would
    // lose it even if an error followed.
    EXPECT_EQ(file("trainInput.xml"), sequence) << c.what;
    EXPECT_EQ(file("out/fold2/testInput.xml"), sequence) << c.what;
    EXPECT_EQ(file("out/f1/testInput.xml"), labels) << c.what;
  }
}

TEST_F(EndToEndTest, FailureMidRunKeepsEveryEarlierFold) {
  // A new, shorter split of the same images fails at its third fold's
  // file: folds 1 and 2 must not already hold it.
  ToolRun good =
      runTool(dir_.path(), {"-createDir", "seq.xml", "labels.txt", "out"});
  ASSERT_EQ(good.status, 0);
  const auto previous = treeOf(dir_.path("out"));
  // The files go before their directory, as remove() fails on a directory that is not empty.
  for (const char* name :
       {"out/fold3/trainInput.xml", "out/fold3/testInput.xml", "out/fold3"}) {
    ASSERT_EQ(::remove(dir_.path(name).c_str()), 0) << name;
  }
  // Now one scene, images 0 to 5, is tested in fold 1. The new fold 1 would hold six test images
  // instead of four, so a partial update would show in the comparison.
  writeFile(dir_.path("labels.txt"), "1 3\n0 0 5 1 1\n");
  ToolRun run = runTool(dir_.path(), {"seq.xml", "labels.txt", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("-E- cannot write image sequence "
                         "out/fold3/trainInput.xml: No such file or directory"),
            std::string::npos)
      << run.err;
  auto after = treeOf(dir_.path("out"));
  auto expected = previous;
  // Snapshot paths are relative to out, hence the bare "fold3/". Its two files are taken out of
  // the expectation because the test itself removed them.
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](const auto& f) {
                                  return f.first.rfind("fold3/", 0) == 0;
                                }),
                 expected.end());
  EXPECT_EQ(after, expected);
}

// Large enough (about 40 MB of output) that the files are written on
// several threads: the bytes, and the first failure in fold order, must be
// those of writing fold by fold.
TEST_F(EndToEndTest, LargeSplitIsWrittenAsFoldByFold) {
  // length becomes 1500. Scene s covers images s * 1500 to s * 1500 + 1499 and is tested in fold s
  // % 10 + 1: scene 12 covers 18000 to 19499, in fold 3. Each fold thus tests on 15,000 images and
  // trains on 135,000.
  const int images = 150000, scenes = 100, folds = 10;
  const int length = images / scenes;
  std::vector<std::string> names;
  for (int i = 0; i < images; ++i) names.push_back("i" + std::to_string(i));
  writeFile(dir_.path("big.xml"), sequenceFile("/d", names));
  std::string labels =
      std::to_string(scenes) + " " + std::to_string(folds) + "\n";
  for (int s = 0; s < scenes; ++s) {
    labels += std::to_string(s) + " " + std::to_string(s * length) + " " +
              std::to_string((s + 1) * length - 1) + " 1 " +
              std::to_string(s % folds + 1) + "\n";
  }
  writeFile(dir_.path("big.txt"), labels);

  ASSERT_EQ(::mkdir(dir_.path("big").c_str(), 0777), 0);
  ToolRun run =
      runTool(dir_.path(), {"-createDir", "big.xml", "big.txt", "big"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Rebuilds the expected sets from the image number alone: image 18000 gives 18000 / 1500 % 10 =
  // 2, so it is a test image for k = 2, whose directory is fold3. Names are added in ascending
  // order, as the files must hold them.
  for (int k = 0; k < folds; ++k) {
    std::vector<std::string> train, test;
    for (int i = 0; i < images; ++i) {
      (i / length % folds == k ? test : train).push_back(names[i]);
    }
    std::string fold = "big/fold" + std::to_string(k + 1) + "/";
    EXPECT_EQ(file(fold + "trainInput.xml"), sequenceFile("/d/", train))
        << fold;
    EXPECT_EQ(file(fold + "testInput.xml"), sequenceFile("/d/", test)) << fold;
  }

  // Every training file is too large for the limit, no test file is.
  ASSERT_EQ(::mkdir(dir_.path("limited").c_str(), 0777), 0);
  // The limit is 1,048,576 bytes. An image line takes at most 26 bytes, so 15,000 test lines stay
  // near 390,000 bytes, while 135,000 training lines need more than 3 million. Although several
  // training files fail, the message must name the one in fold1.
  run = runTool(dir_.path(), {"-createDir", "big.xml", "big.txt", "limited"},
                Start{false, 1 << 20, false});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("-E- cannot write image sequence "
                         "limited/fold1/trainInput.xml: File too large\n"),
            std::string::npos)
      << run.err;
  // The fold directories this run made go again, as the files do.
  EXPECT_FALSE(exists(dir_.path("limited/fold1")));
  EXPECT_FALSE(exists(dir_.path("limited/fold2"))) << "never reached";
  EXPECT_TRUE(treeOf(dir_.path("limited")).empty());
}

// The files are opened, written and closed a few at a time: far more folds
// than descriptors are no failure.
TEST_F(EndToEndTest, ManyFoldsNeedFewDescriptors) {
  const int folds = 600;  // 1,200 files under a limit of 48 descriptors
  // Images 0 to 3 are tested in fold 1 and images 4 to 6 in the last fold, 600. That gives the
  // last fold, whose files are checked below, both a test set and a training set.
  writeFile(dir_.path("many.txt"), "2 " + std::to_string(folds) +
                                       "\n0 0 3 1 1\n1 4 6 1 " +
                                       std::to_string(folds) + "\n");
  Start limited;
  limited.openFileLimit = 48;
  ASSERT_EQ(::mkdir(dir_.path("many").c_str(), 0777), 0);
  ToolRun run = runTool(dir_.path(),
                        {"-createDir", "seq.xml", "many.txt", "many"}, limited);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(treeOf(dir_.path("many")).size(), 2u * folds);
  EXPECT_EQ(file("many/fold600/testInput.xml"),
            sequenceFile("/data/", {"i4", "i5", "i6"}));
  EXPECT_EQ(file("many/fold600/trainInput.xml"),
            sequenceFile("/data/", {"i0", "i1", "i2", "i3"}));
}

// A run that fails leaves no fold directory it made, and every one it found.
TEST_F(EndToEndTest, FailedRunRemovesTheDirectoriesItMade) {
  ASSERT_EQ(::mkdir(dir_.path("fresh").c_str(), 0777), 0);
  // fold2 is there before the run, so it must survive while fold1 and fold3 may not remain. The
  // control byte in -globalPath cannot be stored in XML and makes the first fold file fail.
  ASSERT_EQ(::mkdir(dir_.path("fresh/fold2").c_str(), 0777), 0);
  ToolRun run = runTool(dir_.path(), {"-createDir", "-globalPath", "/d\x01/",
                                      "seq.xml", "labels.txt", "fresh"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("-E- cannot write image sequence "
                         "fresh/fold1/trainInput.xml: the directory"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(exists(dir_.path("fresh/fold1")));
  EXPECT_TRUE(exists(dir_.path("fresh/fold2"))) << "not made by this run";
  EXPECT_FALSE(exists(dir_.path("fresh/fold3")));
}

// A 32 KB label file of 3,000 scenes over the same 4 images in 100,000 folds
// asks for gigabytes of progress lines and fold files: that the fold
// directories are missing is found before any of it.
TEST_F(EndToEndTest, MissingTargetsAreFoundBeforeTheWork) {
  // 100000 is the largest fold count the tool accepts, so the input is not refused for its fold
  // count first.
  std::string labels = "3000 100000\n";
  for (int s = 0; s < 3000; ++s) labels += "1 0 3 1 1\n";
  writeFile(dir_.path("wide.txt"), labels);
  static const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"seq.xml", "wide.txt", "out"},
       "-E- cannot write image sequence out/fold1/trainInput.xml: No such "
       "file or directory\n"},
      {{"-createDir", "seq.xml", "wide.txt", "none"},
       "-E- cannot create fold directory none/fold1: No such file or "
       "directory\n"},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(dir_.path(), c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(run.out.find(" Processing targets"), std::string::npos);
    EXPECT_TRUE(treeOf(dir_.path("out")).empty());
  }
}

TEST_F(EndToEndTest, AcceptedEmptySequenceAndStaleFoldsAreWarnings) {
  // Zero scenes and one fold, with no line end after the header, is a complete label file. The
  // root element below is accepted in lower case too.
  writeFile(dir_.path("labels.txt"), "0 1");
  writeFile(dir_.path("empty.xml"), "<imagesequence/>");
  // fold3 and fold12 lie above this run's single fold and give the range in the warning; fold07 is
  // left out because of its leading zero.
  for (const char* stale : {"out/fold3", "out/fold12", "out/fold07"}) {
    ASSERT_EQ(::mkdir(dir_.path(stale).c_str(), 0777), 0);
  }
  ToolRun run =
      runTool(dir_.path(), {"-createDir", "empty.xml", "labels.txt", "out"},
              Start{true, -1, false});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\n\nTotal folds\n1"
            "-W- fold audit: the image sequence holds no images\n"
            "-W- fold audit: out holds fold directories of an earlier run "
            "numbered above 1 (fold3 to fold12); they are not part of this "
            "split\n");
  // An input that names no directory gives an output without a dir attribute.
  EXPECT_EQ(file("out/fold1/trainInput.xml"),
            "<ImageSequence\n  version=\"1.0\">\n</ImageSequence>\n");
}

// Only directories named as a run names them, <foldName><k> with k above
// this run's fold count in plain decimal, are taken for an earlier run's:
// not this run's own, not files, not names that only look like fold names.
TEST_F(EndToEndTest, StaleFoldsAreTheDirectoriesAnEarlierRunMade) {
  // One match is reported by its name, several as lowest to highest by number: 4, 9 and 12 give
  // "fold4 to fold12", although fold12 would sort first as text. fold40 is a file and does not
  // count, and the 20-digit number does not fit in 64 bits.
  static const struct {
    std::vector<const char*> dirs, files;
    const char* foldName;  // null: the default
    const char* stale;     // the names in the warning; null: no warning
  } cases[] = {
      {{"fold4"}, {}, nullptr, "fold4"},
      {{"fold3", "fold2"}, {}, nullptr, nullptr},
      {{"fold07", "fold010", "fold00"}, {}, nullptr, nullptr},
      {{}, {"fold5", "fold6"}, nullptr, nullptr},
      {{"fold+5", "fold-5", "fold5x", "fold 5", "fold", "Fold5", "xfold5",
        "fold99999999999999999999"},
       {},
       nullptr,
       nullptr},
      {{"fold9", "fold07", "fold12", "fold4", "fold1"},
       {"fold40"},
       nullptr,
       "fold4 to fold12"},
      {{"fold4", "f3", "f5"}, {}, "f", "f5"},
  };
  for (const auto& c : cases) {
    // Each row gets its own directory, as the stale folds of one row would otherwise be reported
    // in the next. The inputs are copied from the fixture.
    ScratchDir dir;
    writeFile(dir.path("labels.txt"), file("labels.txt"));
    writeFile(dir.path("seq.xml"), file("seq.xml"));
    ASSERT_EQ(::mkdir(dir.path("out").c_str(), 0777), 0);
    std::string what;
    for (const char* name : c.dirs) {
      ASSERT_EQ(::mkdir(dir.path(std::string("out/") + name).c_str(), 0777), 0)
          << name;
      what += std::string(" ") + name;
    }
    for (const char* name : c.files) {
      writeFile(dir.path(std::string("out/") + name), "");
      what += std::string(" file ") + name;
    }
    std::vector<std::string> args{"-createDir", "seq.xml", "labels.txt", "out"};
    if (c.foldName != nullptr) {
      args.insert(args.begin(), {"-foldName", c.foldName});
    }
    ToolRun run = runTool(dir.path(), args);
    EXPECT_EQ(run.status, 0) << what;
    // Image 6 is outside the scenes in each row, so the audit line comes first whether or not a
    // stale fold follows. Comparing the whole text also shows that a null row adds no warning.
    std::string err = kExampleAudit;
    if (c.stale != nullptr) {
      err += std::string(
                 "-W- fold audit: out holds fold directories of an earlier "
                 "run numbered above 3 (") +
             c.stale + "); they are not part of this split\n";
    }
    EXPECT_EQ(run.err, err) << what;
  }
}

// missing.xml does not exist, yet no expected error mentions it: the label file and the fold count
// are judged first. -createDir is given to show that no directory is made before that either.
TEST_F(EndToEndTest, ErrorsStopWithStatusOneAndWriteNothing) {
  static const struct {
    const char* what;
    const char* labels;  // null: no label file
    // The total is printed on failure as well: -1 when the label file could not be read, otherwise
    // the refused count itself, such as -4.
    const char* out;
    const char* err;
  } cases[] = {
      {"no label file", nullptr, "\n\nTotal folds\n-1",
       "-E- cannot read fold label file labels.txt: cannot open: No such file "
       "or directory\n"},
      {"malformed record", "2 3\n0 0 3 1 1\n0 4 5 1 9\n",
       "\n Processing scene label 1\n Processing scene label 2\n\nTotal "
       "folds\n-1",
       "-E- cannot read fold label file labels.txt: scene 2: fold number 9 "
       "is outside 1 to 3\n"},
      {"negative fold count", "0 -4", "\n\nTotal folds\n-4",
       "-E- no fold sets made: fold count -4 is negative\n"},
      {"too many folds", "0 2000000000", "\n\nTotal folds\n2000000000",
       "-E- no fold sets made: fold count 2000000000 is more than the 100000 "
       "folds crossSplit can make\n"},
  };
  for (const auto& c : cases) {
    ::unlink(dir_.path("labels.txt").c_str());
    if (c.labels != nullptr) writeFile(dir_.path("labels.txt"), c.labels);
    ToolRun run = runTool(dir_.path(),
                          {"-createDir", "missing.xml", "labels.txt", "out"});
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what << " (the sequence is not loaded)";
    EXPECT_FALSE(exists(dir_.path("out/fold1"))) << c.what;
  }
}

// With both streams in one file, an error line stands where it happened
// among the progress lines, which are still buffered when it comes.
TEST_F(EndToEndTest, ErrorLinesKeepTheirPlaceInOneStream) {
  static const struct {
    const char* labels;
    // Progress lines begin with a line break instead of ending in one, so an error follows the
    // last text directly, as in "-4-E-". In the second row the error stands before the total,
    // which is printed after reading has failed.
    const char* merged;
  } cases[] = {
      {"0 -4",
       "\n\nTotal folds\n-4-E- no fold sets made: fold count -4 is "
       "negative\n"},
      {"2 3\n0 0 3 1 1\n0 4 5 1 9\n",
       "\n Processing scene label 1\n Processing scene label 2-E- cannot read "
       "fold label file labels.txt: scene 2: fold number 9 is outside 1 to "
       "3\n\n\nTotal folds\n-1"},
  };
  for (const auto& c : cases) {
    writeFile(dir_.path("labels.txt"), c.labels);
    ToolRun run =
        runTool(dir_.path(), {"-createDir", "missing.xml", "labels.txt", "out"},
                Start{true, -1, false});
    EXPECT_EQ(run.status, 1) << c.labels;
    EXPECT_EQ(run.out, c.merged) << c.labels;
  }
}

// A missing target is found before the images are placed, whose lines and
// audit can be far larger than the label file: only the scene and total
// lines come first.
TEST_F(EndToEndTest, UnwritableFoldFileIsAnError) {
  ToolRun run = runTool(dir_.path(), {"seq.xml", "labels.txt", "out"});
  EXPECT_EQ(run.status, 1);
  // Keeps kExampleOut up to its first targets line. The search text needs the final "t", because
  // scene lines also begin with " Processing ".
  EXPECT_EQ(run.out,
            std::string(kExampleOut)
                .substr(0, std::string(kExampleOut).find("\n Processing t")));
  EXPECT_EQ(run.err,
            "-E- cannot write image sequence "
            "out/fold1/trainInput.xml: No such file or "
            "directory\n");
}

TEST_F(EndToEndTest, OptionsShapeTheOutputTree) {
  // One scene holding image 0, tested in fold 2 of 2: split1 trains on it and split2 tests on it,
  // which the progress line shows as folds 0 and 1.
  writeFile(dir_.path("labels.txt"), "1 2\n0 0 0 1 2\n");
  writeFile(dir_.path("seq.xml"), sequenceFile("d", {"a&amp;b"}));
  ToolRun run = runTool(
      dir_.path(), {"-foldName", "split", "-prefix", "p_", "-globalPath", "/g/",
                    "-createDir", "seq.xml", "labels.txt", "out/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\n Processing scene label 1\n\nTotal folds\n2"
            "\n Processing targets for image 0 0 *  1");
  // -globalPath replaces the directory "d" read from the sequence, and the ampersand in the name
  // comes out escaped as it went in.
  EXPECT_EQ(file("out/split1/p_trainInput.xml"),
            sequenceFile("/g/", {"a&amp;b"}));
  EXPECT_EQ(file("out/split2/p_testInput.xml"),
            sequenceFile("/g/", {"a&amp;b"}));
  // A fold with nothing to test still gets its file, with the directory and no images.
  EXPECT_EQ(file("out/split1/p_testInput.xml"), sequenceFile("/g/", {}));
}

}  // namespace

namespace {

TEST_F(EndToEndTest, HostileSequenceFilesAreRejectedOrHarmless) {
  static const struct {
    const char* file;
    const char* trainNames;  // null: rejected, so no names and a warning
  } cases[] = {
      {"laughs.xml", nullptr},
      {"quadratic.xml", nullptr},
      {"external-entity-attribute.xml", nullptr},
      // A name that uses an entity only the unread DTD could declare.
      {"external-dtd.xml", nullptr},
      {"external-entity.xml",
       "  <Image name=\"a.png\"/>\n  <Image name=\"b.png\"/>\n"},
  };
  // One scene over images 0 to 9 with zero test folds, so the images that are read land in the
  // training set of fold 1. The range may run past the end of the sequence: the accepted file
  // yields two images.
  writeFile(dir_.path("labels.txt"), "1 1  0 0 9 0");
  // The rows share one output folder, so the accepted file has to come last. Its trainInput.xml
  // would otherwise still be there when a rejected row expects nothing.
  for (const auto& c : cases) {
    std::string path = std::string(TOBRIK_TEST_DATA) + "/hostile/" + c.file;
    ToolRun run =
        runTool(dir_.path(), {"-createDir", path, "labels.txt", "out"});
    EXPECT_EQ(run.status, c.trainNames == nullptr ? 1 : 0) << c.file;
    std::string train = file("out/fold1/trainInput.xml");
    EXPECT_EQ(train.find("SECRET"), std::string::npos) << c.file;
    if (c.trainNames == nullptr) {
      // A rejected file is reported twice, as an empty sequence and then as the error that ends
      // the run, unlike the well-formed empty sequence, which passes with status 0.
      EXPECT_NE(run.err.find("-W- image sequence " + path + " is empty\n"),
                std::string::npos)
          << c.file;
      EXPECT_NE(run.err.find("-E- no fold sets made: cannot read image "
                             "sequence " +
                             path + ": "),
                std::string::npos)
          << c.file;
      EXPECT_EQ(train, "") << c.file << ": nothing written";
    } else {
      EXPECT_EQ(train, "<ImageSequence\n  dir=\"/d/\"\n  version=\"1.0\">\n" +
                           std::string(c.trainNames) + "</ImageSequence>\n")
          << c.file;
    }
  }
}

}  // namespace

}  // namespace tobrik
