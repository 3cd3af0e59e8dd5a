// The built tools under a file size limit, a memory limit and stop signals:
// whatever stops them, an output is the earlier one or the new one, and no
// temporary file outlives the run (or, after SIGKILL, the next run); short
// of memory, they go on without the threads and images it cannot hold.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testSupport.h"

namespace tobrik {

namespace {

// Starts `exe` in `dir` with standard output to /dev/null and standard error
// to <dir>/.stderr, SIGXFSZ at its default action and, when `fileSizeLimit`
// is not negative, that limit in bytes on every file it writes (when
// `memoryLimit` is not negative, that one on its address space).
pid_t startTool(const char* exe, const std::string& dir,
                const std::vector<std::string>& args, long fileSizeLimit = -1,
                long memoryLimit = -1) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(100);
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGXFSZ, SIG_DFL);
    if (fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(fileSizeLimit),
                   static_cast<rlim_t>(fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (memoryLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(memoryLimit),
                   static_cast<rlim_t>(memoryLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(exe, argv.data());
    ::_exit(101);
  }
  return child;
}

int waitForTool(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// Waits for `child` as waitForTool() does, but for `seconds` at most: a
// tool still running then is killed, and -1 returned.
int waitForToolWithin(pid_t child, int seconds) {
  int status = 0;
  for (int tries = 0; tries < seconds * 100; ++tries) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

std::string describe(int status) {
  if (status == -1) return "still running, killed";
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

// Returns the paths under `dir` (relative to it) of every temporary file.
std::vector<std::string> temporariesUnder(const std::string& dir,
                                          const std::string& under = "") {
  std::vector<std::string> found;
  DIR* handle = ::opendir((dir + "/" + under).c_str());
  if (handle == nullptr) return found;
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = under.empty() ? name : under + "/" + name;
    if (name.rfind(".tobrik-partial-", 0) == 0 ||
        name.find(".partial") != std::string::npos) {
      found.push_back(path);
    } else if (entry->d_type == DT_DIR) {
      auto inner = temporariesUnder(dir, path);
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  ::closedir(handle);
  std::sort(found.begin(), found.end());
  return found;
}

// Waits until `done` holds; the time is only a bound for a broken tool.
bool eventually(const std::function<bool()>& done) {
  for (int tries = 0; tries < 60000; ++tries) {
    if (done()) return true;
    ::usleep(2000);
  }
  return done();
}

class ToolStopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 images in 300 scenes (one directory each), 5 folds.
    std::vector<std::string> names;
    std::string labels = "300 5\n";
    for (int i = 0; i < 300; ++i) {
      names.push_back("scene" + std::to_string(i) + "/frame.png");
      labels += std::to_string(i + 1) + " " + std::to_string(i) + " " +
                std::to_string(i) + " 1 " + std::to_string(i % 5 + 1) + "\n";
    }
    writeFile(dir_.path("seq.xml"), sequenceFile("/data", names));
    writeFile(dir_.path("labels.txt"), labels);
    ASSERT_EQ(::mkdir(dir_.path("imgs").c_str(), 0777), 0);
    for (int i = 0; i < 40; ++i) {
      writeFile(dir_.path("imgs/" + std::string(60, 'i') + std::to_string(i) +
                          ".png"),
                "");
    }
    ASSERT_EQ(::mkdir(dir_.path("out").c_str(), 0777), 0);
  }
  std::string file(const std::string& name) {
    return readFile(dir_.path(name));
  }
  ScratchDir dir_;
};

TEST_F(ToolStopsTest, FileSizeLimitIsAnErrorForEveryTool) {
  static const struct {
    const char* exe;
    std::vector<std::string> args;
    std::vector<std::string> outputs;  // hold "old" before, and after
    const char* errLine;
  } cases[] = {
      {MAKEIMAGESEQUENCE_EXE,
       {"imgs", "list.xml"},
       {"list.xml"},
       "-E- cannot write image sequence list.xml: File too large\n"},
      {MAKEFOLDLABELS_EXE,
       {"seq.xml", "made.txt"},
       {"made.txt"},
       "-E- cannot write fold label file made.txt: File too large\n"},
      {CROSSSPLIT_EXE,
       {"-createDir", "seq.xml", "labels.txt", "out"},
       {"out/fold1/trainInput.xml", "out/fold5/testInput.xml"},
       "-E- cannot write image sequence out/fold1/trainInput.xml: File too "
       "large\n"},
      {FOLDREPORT_EXE,
       {"seq.xml", "labels.txt", "rep"},
       {"rep.png", "rep.json"},
       "-E- no report made: cannot write rep.png: File too large\n"},
  };
  for (int k = 1; k <= 5; ++k) {
    ASSERT_EQ(::mkdir(dir_.path("out/fold" + std::to_string(k)).c_str(), 0777),
              0);
  }
  for (const auto& c : cases) {
    for (const std::string& output : c.outputs) {
      writeFile(dir_.path(output), "old");
    }
    int status = waitForTool(startTool(c.exe, dir_.path(), c.args, 2000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
        << c.exe << ": " << describe(status);
    EXPECT_NE(file(".stderr").find(c.errLine), std::string::npos)
        << c.exe << "\n"
        << file(".stderr");
    for (const std::string& output : c.outputs) {
      EXPECT_EQ(file(output), "old") << c.exe << ": " << output;
    }
    EXPECT_EQ(temporariesUnder(dir_.path()), std::vector<std::string>())
        << c.exe;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOBRIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOBRIK_SANITIZED 1
#endif
#endif

// Thirty photographs' worth of pixels decoded on 15 threads, under address
// space limits from one that holds a few threads to one that holds them all:
// the threads that cannot start and the images that cannot get memory beside
// the others' must neither end the run (OpenCV's own thread pool aborted
// the process or spun waiting for its threads) nor be lost (an image that
// fits alone is decoded alone).  (Much below 400 MB the arenas of the
// threads that did start may leave too little for the run's own outputs,
// which is an error of the run, not a lost image.)
TEST_F(ToolStopsTest, MemoryLimitLeavesNoImageUndecoded) {
#ifdef TOBRIK_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
#endif
  ASSERT_EQ(::mkdir(dir_.path("photos").c_str(), 0777), 0);
  std::vector<std::string> names;
  cv::RNG random(28);
  for (int i = 0; i < 30; ++i) {
    cv::Mat noise(480, 640, CV_8UC3);
    random.fill(noise, cv::RNG::UNIFORM, 0, 256);
    names.push_back("frame_" + std::to_string(100 + i) + ".png");
    ASSERT_TRUE(cv::imwrite(dir_.path("photos/" + names.back()), noise,
                            {cv::IMWRITE_PNG_COMPRESSION, 1}));
  }
  writeFile(dir_.path("photos.xml"), sequenceFile(dir_.path("photos"), names));
  writeFile(dir_.path("photos.txt"), "2 2\n1 0 14 1 1\n2 15 29 1 2\n");
  static const struct {
    const char* exe;
    std::vector<std::string> args;
    const char* wrote;  // the last line's start
  } cases[] = {
      {FINGERPRINTIMAGES_EXE,
       {"-threads", "15", "photos.xml", "p.csv"},
       "--- wrote p.csv: 30 images of 30 (part 1/1), 0 blank, 0 not decoded"},
      {FOLDREPORT_EXE,
       {"-duplicates", "-threads", "15", "photos.xml", "photos.txt", "rep"},
       "--- wrote rep.png"},
      {MAKEFOLDLABELS_EXE,
       {"-duplicates", "-threads", "15", "-folds", "2", "-sceneKey", "frame_1.",
        "photos.xml", "made.txt"},
       "--- wrote made.txt: 30 images, 3 scenes, 2 folds"},
  };
  // Where OpenBLAS is the system's BLAS, OpenCV's core library brings it in
  // and it starts a thread per core while the tool loads, before the tool's
  // own code runs, and dies of SIGINT when they do not fit: the machine's
  // limit, not the tool's (the README says so), so the children go without.
  const char* const blasThreads = std::getenv("OPENBLAS_NUM_THREADS");
  const std::optional<std::string> savedBlasThreads =
      blasThreads ? std::optional<std::string>(blasThreads) : std::nullopt;
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  for (long megabytes : {400, 600, 1000}) {
    for (const auto& c : cases) {
      const std::string what =
          std::string(c.exe) + " under " + std::to_string(megabytes) + " MB";
      const int status = waitForToolWithin(
          startTool(c.exe, dir_.path(), c.args, -1, megabytes << 20), 120);
      const std::string err = file(".stderr");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << what << ": " << describe(status) << "\n"
          << err;
      EXPECT_NE(err.find(c.wrote), std::string::npos) << what << "\n" << err;
      for (const char* lost : {"out of memory", "be decoded", "undecodable",
                               "insufficient memory", "pthread"}) {
        EXPECT_EQ(err.find(lost), std::string::npos)
            << what << ": " << lost << "\n"
            << err;
      }
    }
  }
  if (savedBlasThreads) {
    ::setenv("OPENBLAS_NUM_THREADS", savedBlasThreads->c_str(), 1);
  } else {
    ::unsetenv("OPENBLAS_NUM_THREADS");
  }
}

// A FIFO among the outputs makes the tool wait in its open() (it writes a
// FIFO in place), with the temporary files of the outputs before it made:
// a stop signal there comes before the commit.
// ThreadSanitizer holds a signal back until the thread leaves the system
// call it came in, and an open() of a FIFO without a writer never returns:
// the instrumented tool would wait for ever.

TEST_F(ToolStopsTest, StopSignalBeforeTheCommitKeepsTheEarlierFiles) {
#ifdef TOBRIK_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer delays the signal past the blocked open()";
#endif
  static const struct {
    const char* exe;
    std::vector<std::string> args;
    const char* fifo;
    std::vector<std::string> outputs;  // the earlier run's, kept
    size_t temporaries;                // made before the FIFO is reached
    std::vector<std::string> change;   // makes the stopped run's files differ
  } cases[] = {
      {CROSSSPLIT_EXE,
       {"-createDir", "seq.xml", "labels.txt", "out"},
       "out/fold2/testInput.xml",
       {"out/fold1/trainInput.xml", "out/fold1/testInput.xml",
        "out/fold2/trainInput.xml", "out/fold5/testInput.xml"},
       3,
       {"-globalPath", "/elsewhere"}},
      {FOLDREPORT_EXE,
       {"seq.xml", "labels.txt", "rep"},
       "rep.json",
       {"rep.png"},
       1,
       {"-width", "7"}},
  };
  for (const auto& c : cases) {
    for (int signal : {SIGINT, SIGTERM}) {
      ASSERT_EQ(waitForTool(startTool(c.exe, dir_.path(), c.args)), 0) << c.exe;
      std::vector<std::string> before;
      for (const std::string& output : c.outputs) {
        before.push_back(file(output));
      }
      ASSERT_EQ(::unlink(dir_.path(c.fifo).c_str()), 0);
      ASSERT_EQ(::mkfifo(dir_.path(c.fifo).c_str(), 0644), 0);
      std::vector<std::string> args = c.change;
      args.insert(args.end(), c.args.begin(), c.args.end());
      pid_t tool = startTool(c.exe, dir_.path(), args);
      ASSERT_TRUE(eventually([&] {
        return temporariesUnder(dir_.path()).size() == c.temporaries;
      })) << c.exe;
      ::kill(tool, signal);
      int status = waitForTool(tool);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
          << c.exe << " " << signal << ": " << describe(status);
      EXPECT_EQ(temporariesUnder(dir_.path()), std::vector<std::string>())
          << c.exe << " " << signal;
      for (size_t i = 0; i < c.outputs.size(); ++i) {
        EXPECT_EQ(file(c.outputs[i]), before[i])
            << c.exe << " " << signal << ": " << c.outputs[i];
      }
      ASSERT_EQ(::unlink(dir_.path(c.fifo).c_str()), 0);
    }
  }
}

// OpenCV's codecs are a plugin that the tools load for an image of another
// format than PNG and JPEG (a PPM here): the built tool finds it, and such
// an image decodes as any other.
TEST_F(ToolStopsTest, OtherFormatsLoadTheCodecPlugin) {
  ASSERT_EQ(::mkdir(dir_.path("ppm").c_str(), 0777), 0);
  writeFile(dir_.path("ppm/x.ppm"),
            "P3\n2 2\n255\n255 0 0 0 255 0 0 0 255 255 255 255\n");
  writeFile(dir_.path("ppm.xml"), sequenceFile(dir_.path("ppm"), {"x.ppm"}));
  const int status = waitForTool(
      startTool(FINGERPRINTIMAGES_EXE, dir_.path(), {"ppm.xml", "p.csv"}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describe(status);
  EXPECT_NE(file(".stderr").find("1 image of 1 (part 1/1), 0 blank, 0 not "
                                 "decoded"),
            std::string::npos)
      << file(".stderr");
}

// A report is one set: a second run onto the same report name commits its
// files after the first's, never among them.  Another process holding the
// directory's lock (a run committing) makes the run wait with its files
// still temporary; two runs at once leave the set of one of them.
TEST_F(ToolStopsTest, ReportSetIsCommittedWholeUnderTheDirectoryLock) {
  const std::vector<std::string> args = {"seq.xml", "labels.txt", "rep"};
  writeFile(dir_.path("rep.png"), "old");
  writeFile(dir_.path("rep.json"), "old");
  const int directory =
      ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(::flock(directory, LOCK_EX), 0);
  pid_t tool = startTool(FOLDREPORT_EXE, dir_.path(), args);
  ASSERT_TRUE(
      eventually([&] { return temporariesUnder(dir_.path()).size() == 2; }));
  ::usleep(300000);
  EXPECT_EQ(temporariesUnder(dir_.path()).size(), 2u);
  EXPECT_EQ(file("rep.png"), "old");
  EXPECT_EQ(file("rep.json"), "old");
  ::close(directory);  // the lock goes with it
  int status = waitForTool(tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describe(status);
  EXPECT_NE(file("rep.png"), "old");
  EXPECT_NE(file("rep.json"), "old");

  // Two runs of different splits at once, many times: each time the set is
  // one run's.
  std::string other = "300 5\n";
  for (int i = 0; i < 300; ++i) {
    other += std::to_string(i + 1) + " " + std::to_string(i) + " " +
             std::to_string(i) + " 1 " + std::to_string((i * 7 + 3) % 5 + 1) +
             "\n";
  }
  writeFile(dir_.path("other.txt"), other);
  const std::vector<std::string> otherArgs = {"seq.xml", "other.txt", "rep"};
  ASSERT_EQ(waitForTool(startTool(FOLDREPORT_EXE, dir_.path(), args)), 0);
  const std::string png = file("rep.png"), json = file("rep.json");
  ASSERT_EQ(waitForTool(startTool(FOLDREPORT_EXE, dir_.path(), otherArgs)), 0);
  const std::string otherPng = file("rep.png"), otherJson = file("rep.json");
  ASSERT_NE(png, otherPng);
  ASSERT_NE(json, otherJson);
  int mixed = 0;
  for (int trial = 0; trial < 40; ++trial) {
    pid_t first = startTool(FOLDREPORT_EXE, dir_.path(), args);
    pid_t second = startTool(FOLDREPORT_EXE, dir_.path(), otherArgs);
    EXPECT_EQ(waitForTool(first), 0);
    EXPECT_EQ(waitForTool(second), 0);
    const std::string nowPng = file("rep.png"), nowJson = file("rep.json");
    const bool one = nowPng == png && nowJson == json;
    const bool another = nowPng == otherPng && nowJson == otherJson;
    if (!one && !another) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of 40 pairs of runs left a mixed report";
}

// A first run into a new folder, stopped before its commit: the fold
// directories it made go with its temporary files; one that was there stays.
TEST_F(ToolStopsTest, StopSignalRemovesTheFoldDirectoriesTheRunMade) {
#ifdef TOBRIK_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer delays the signal past the blocked open()";
#endif
  ASSERT_EQ(::mkdir(dir_.path("out/fold3").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo(dir_.path("out/fold3/trainInput.xml").c_str(), 0644), 0);
  pid_t tool = startTool(CROSSSPLIT_EXE, dir_.path(),
                         {"-createDir", "seq.xml", "labels.txt", "out"});
  ASSERT_TRUE(
      eventually([&] { return temporariesUnder(dir_.path()).size() == 4; }));
  ::kill(tool, SIGTERM);
  int status = waitForTool(tool);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << describe(status);
  EXPECT_FALSE(exists(dir_.path("out/fold1")));
  EXPECT_FALSE(exists(dir_.path("out/fold2")));
  EXPECT_TRUE(exists(dir_.path("out/fold3/trainInput.xml")));
}

TEST_F(ToolStopsTest, WhatSigkillLeavesTheNextRunRemoves) {
  const std::vector<std::string> args = {"-createDir", "seq.xml", "labels.txt",
                                         "out"};
  ASSERT_EQ(waitForTool(startTool(CROSSSPLIT_EXE, dir_.path(), args)), 0);
  const std::string fifo = dir_.path("out/fold2/testInput.xml");
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  pid_t tool = startTool(CROSSSPLIT_EXE, dir_.path(), args);
  ASSERT_TRUE(
      eventually([&] { return temporariesUnder(dir_.path()).size() == 3; }));
  ::kill(tool, SIGKILL);
  waitForTool(tool);
  const std::vector<std::string> left = temporariesUnder(dir_.path());
  ASSERT_EQ(left.size(), 3u);
  for (const std::string& path : left) {
    // Never taken for a fold file: hidden, and no ".xml" at the end.
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(name[0], '.') << path;
    EXPECT_NE(name.substr(name.size() - 4), ".xml") << path;
  }
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  int status = waitForTool(startTool(CROSSSPLIT_EXE, dir_.path(), args));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << describe(status);
  EXPECT_EQ(temporariesUnder(dir_.path()), std::vector<std::string>());
}

// 3,000 folds of two images: the commit renames 6,000 files.  A SIGTERM as
// soon as the first is renamed must not stop the rest: every fold holds
// this run's pair.  (Should the run end before the signal arrives, the tree
// is the same.)
TEST_F(ToolStopsTest, StopSignalDuringTheCommitFinishesIt) {
  const int folds = 3000;
  writeFile(dir_.path("two.xml"), sequenceFile("/data", {"a", "b"}));
  writeFile(dir_.path("two.txt"),
            "1 " + std::to_string(folds) + "\n0 0 1 1 1\n");
  auto args = [](const char* global) {
    return std::vector<std::string>{"-createDir", "-globalPath", global,
                                    "two.xml",    "two.txt",     "out"};
  };
  ASSERT_EQ(waitForTool(startTool(CROSSSPLIT_EXE, dir_.path(), args("/old"))),
            0);
  const std::string fresh = sequenceFile("/new", {"a", "b"});
  pid_t tool = startTool(CROSSSPLIT_EXE, dir_.path(), args("/new"));
  ASSERT_TRUE(
      eventually([&] { return file("out/fold2/trainInput.xml") == fresh; }));
  ::kill(tool, SIGTERM);
  int status = waitForTool(tool);
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
              (WIFEXITED(status) && WEXITSTATUS(status) == 0))
      << describe(status);
  const std::string freshEmpty =
      "<ImageSequence\n  dir=\"/new\"\n  version=\"1.0\">\n</ImageSequence>\n";
  int mixed = 0;
  for (int k = 2; k <= folds; ++k) {
    std::string fold = "out/fold" + std::to_string(k) + "/";
    if (file(fold + "trainInput.xml") != fresh ||
        file(fold + "testInput.xml") != freshEmpty) {
      ++mixed;
    }
  }
  EXPECT_EQ(mixed, 0) << "folds not of this run";
  EXPECT_EQ(temporariesUnder(dir_.path()), std::vector<std::string>());
}

}  // namespace

}  // namespace tobrik
