#include "crossSplit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"

namespace {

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

TEST(CommandLineTest, OptionsInFrontOfTheLastThree) {
  static const struct {
    std::vector<const char*> args;  // after the program name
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
  for (const auto& c : cases) {
    std::vector<const char*> argv{"anyName"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string what = ::testing::PrintToString(c.args);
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

struct ToolRun {
  int status;
  std::string out, err;
};

// Runs the built crossSplit in `dir`; with `merged`, both streams go to one
// file, as when a user redirects them together.
ToolRun runTool(const std::string& dir, const std::vector<std::string>& args,
                bool merged = false) {
  std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(100);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = merged
                  ? out
                  : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(CROSSSPLIT_EXE)};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CROSSSPLIT_EXE, argv.data());
    ::_exit(101);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1000,
              readFile(outPath), merged ? "" : readFile(errPath)};
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}

std::string sequenceFile(const std::string& dir,
                         const std::vector<std::string>& names) {
  std::string text =
      "<ImageSequence\n  dir=\"" + dir + "\"\n  version=\"1.0\">\n";
  for (const std::string& n : names) text += "  <Image name=\"" + n + "\"/>\n";
  return text + "</ImageSequence>\n";
}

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

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.path("labels.txt"), "2 3\n7 0 3 1 1\n8 4 5 2 2 3\n");
    writeFile(
        dir_.path("seq.xml"),
        sequenceFile("/data", {"i0", "i1", "i2", "i3", "i4", "i5", "i6"}));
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

TEST_F(EndToEndTest, MissingImageSequenceWarnsAndWritesEmptySets) {
  writeFile(dir_.path("labels.txt"), "0 1");
  ToolRun run = runTool(
      dir_.path(),
      {"-createDir", "-globalPath", "", "none.xml", "labels.txt", "out"}, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\n\nTotal folds\n1-W- image sequence none.xml is empty\n");
  EXPECT_EQ(file("out/fold1/trainInput.xml"), sequenceFile("", {}));
  EXPECT_EQ(file("out/fold1/testInput.xml"), sequenceFile("", {}));
}

TEST_F(EndToEndTest, ErrorsStopWithStatusOneAndWriteNothing) {
  static const struct {
    const char* what;
    const char* labels;  // null: no label file
    const char* out;
    const char* err;
  } cases[] = {
      {"no label file", nullptr, "\n\nTotal folds\n-1",
       "-E- cannot read fold label file labels.txt: cannot open: No such file "
       "or directory\n-E- no fold sets made: fold count -1 is negative\n"},
      {"malformed record", "2 3\n0 0 3 1 1\n0 4 5 1 9\n",
       "\n Processing scene label 1\n Processing scene label 2\n\nTotal "
       "folds\n-1",
       "-E- cannot read fold label file labels.txt: scene 2: fold number 9 "
       "is outside 1 to 3\n-E- no fold sets made: fold count -1 is "
       "negative\n"},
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

TEST_F(EndToEndTest, UnwritableFoldFileIsAnError) {
  ToolRun run = runTool(dir_.path(), {"seq.xml", "labels.txt", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kExampleOut);
  EXPECT_EQ(run.err, std::string(kExampleAudit) +
                         "-E- cannot write image sequence "
                         "out/fold1/trainInput.xml: No such file or "
                         "directory\n");
}

TEST_F(EndToEndTest, OptionsShapeTheOutputTree) {
  writeFile(dir_.path("labels.txt"), "1 2\n0 0 0 1 2\n");
  writeFile(dir_.path("seq.xml"), sequenceFile("d", {"a&amp;b"}));
  ToolRun run = runTool(
      dir_.path(), {"-foldName", "split", "-prefix", "p_", "-globalPath", "/g/",
                    "-createDir", "seq.xml", "labels.txt", "out/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "\n Processing scene label 1\n\nTotal folds\n2"
            "\n Processing targets for image 0 0 *  1");
  EXPECT_EQ(file("out/split1/p_trainInput.xml"),
            sequenceFile("/g/", {"a&amp;b"}));
  EXPECT_EQ(file("out/split2/p_testInput.xml"),
            sequenceFile("/g/", {"a&amp;b"}));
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
      {"external-entity.xml",
       "  <Image name=\"a.png\"/>\n  <Image name=\"b.png\"/>\n"},
      {"external-dtd.xml", "  <Image name=\"x.png\"/>\n"},
  };
  writeFile(dir_.path("labels.txt"), "1 1  0 0 9 0");
  for (const auto& c : cases) {
    std::string path = std::string(TOBRIK_TEST_DATA) + "/hostile/" + c.file;
    ToolRun run =
        runTool(dir_.path(), {"-createDir", path, "labels.txt", "out"});
    EXPECT_EQ(run.status, 0) << c.file;
    std::string train = file("out/fold1/trainInput.xml");
    EXPECT_EQ(train.find("SECRET"), std::string::npos) << c.file;
    if (c.trainNames == nullptr) {
      EXPECT_NE(run.err.find("-W- image sequence " + path + " is empty\n"),
                std::string::npos)
          << c.file;
      EXPECT_EQ(train, sequenceFile(".", {})) << c.file;
    } else {
      EXPECT_EQ(train, "<ImageSequence\n  dir=\"/d/\"\n  version=\"1.0\">\n" +
                           std::string(c.trainNames) + "</ImageSequence>\n")
          << c.file;
    }
  }
}

}  // namespace
