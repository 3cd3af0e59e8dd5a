// The Slurm script of fingerprint parts: what it refuses, and the jobs it
// would submit.  scripts/check-slurm.sh runs it on a real cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testSupport.h"

namespace tobrik {

namespace {

// Runs the script with `arguments` (shell words) in `dir`, the tools' build
// folders on PATH; returns its exit status, with standard output and error
// in `out`.
int runScript(const std::string& dir, const std::string& arguments,
              std::string& out) {
  const std::string tools = std::string(FINGERPRINTIMAGES_EXE);
  const std::string merge = std::string(FOLDREPORT_EXE);
  const std::string command =
      "cd '" + dir + "' && PATH='" + tools.substr(0, tools.rfind('/')) + ":" +
      merge.substr(0, merge.rfind('/')) + "':\"$PATH\" bash '" +
      TOBRIK_SOURCE_DIR + "/scripts/slurm/fingerprint-parts.sh' " + arguments +
      " 2>&1";
  out.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SlurmScriptTest, ArgumentsThatDoNotFitAreRefusedWithTheUsage) {
  ScratchDir dir;
  writeFile(dir.path("s.xml"), "<ImageSequence/>");
  static const struct {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"s.xml p", "-E- expected at least 3 arguments"},
      {"-parts 0 s.xml p foldReport -duplicates s.xml l.txt r",
       "-E- -parts needs a whole number from 1 to 1000000, got \"0\""},
      {"-cpusPerPart x s.xml p foldReport", "-E- -cpusPerPart needs"},
      {"-parts 8 -array 3,9 s.xml p foldReport",
       "-E- -array: part 9 is not one of the 8 parts"},
      {"-array 3, s.xml p foldReport", "-E- -array needs a list"},
      {"s.xml p crossSplit a b c",
       "-E- <mergeTool> is foldReport or makeFoldLabels, got \"crossSplit\""},
      {"-threads 2 s.xml p foldReport", "-E- unknown option -threads"},
      {"s.xml p foldReport s.xml l.txt r",
       "-E- foldReport needs -duplicates among the merge arguments"},
      {"s.xml p makeFoldLabels -duplicates -fingerprints q s.xml l.txt",
       "-E- makeFoldLabels gets -fingerprints p from this script"},
      {"-partition", "-E- -partition needs a value"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(runScript(dir.path(), c.arguments, out), 255) << c.arguments;
    EXPECT_EQ(out.rfind(c.error, 0), 0u) << c.arguments << "\n" << out;
    EXPECT_NE(out.find("\nUSAGE: fingerprint-parts.sh [OPTIONS]"),
              std::string::npos)
        << c.arguments;
  }
}

// The parts take as many threads as the CPUs Slurm gives them; the merge
// waits for all of them to succeed and reads the folder of parts.
TEST(SlurmScriptTest, PartsThreadsFollowTheirCpusAndTheMergeWaitsForAll) {
  ScratchDir dir;
  writeFile(dir.path("s.xml"), "<ImageSequence/>");
  std::string out;
  ASSERT_EQ(runScript(dir.path(),
                      "-dryRun -parts 5 -cpusPerPart 3 -partition short "
                      "-sbatchArgs '--time=1:00 --mem=1G' s.xml prints "
                      "foldReport -duplicates s.xml l.txt report",
                      out),
            0)
      << out;
  const size_t newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  const std::string parts = out.substr(0, newline);
  const std::string merge = out.substr(newline + 1);
  for (const std::string& piece :
       {std::string("--cpus-per-task=3 --partition=short --time=1:00 --mem=1G "
                    "--array=1-5 "),
        std::string("-threads\\ \\\"\\$SLURM_CPUS_PER_TASK\\\"\\ -part\\ "
                    "\\\"\\$SLURM_ARRAY_TASK_ID/5\\\""),
        dir.path("s.xml"), dir.path("prints/prints-")}) {
    EXPECT_NE(parts.find(piece), std::string::npos) << piece << "\n" << parts;
  }
  for (const std::string& piece :
       {std::string("--dependency=afterok:"),
        "-fingerprints\\ " + dir.path("prints") +
            "\\ -duplicates\\ s.xml\\ l.txt\\ report"}) {
    EXPECT_NE(merge.find(piece), std::string::npos) << piece << "\n" << merge;
  }
  EXPECT_FALSE(exists(dir.path("prints"))) << "a dry run makes nothing";

  // The merge reads every *.csv of the folder: a part of an earlier run of
  // more parts is refused before anything is submitted.
  ASSERT_EQ(::mkdir(dir.path("prints").c_str(), 0755), 0);
  writeFile(dir.path("prints/prints-6.csv"), "");
  EXPECT_EQ(runScript(dir.path(),
                      "-dryRun -parts 5 s.xml prints foldReport -duplicates "
                      "s.xml l.txt report",
                      out),
            1);
  EXPECT_EQ(out, "-E- " + dir.path("prints") +
                     " holds prints-6.csv, which is no part of 5: the merge "
                     "would read it; remove it or take another folder\n");
}

}  // namespace

}  // namespace tobrik
