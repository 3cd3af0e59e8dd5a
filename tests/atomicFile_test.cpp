#include "base/atomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

// Returns the names in `dir` other than "." and "..", sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(handle);
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat(), so a link reports its own type and not its target's. A missing file gives 0, which
// is neither S_ISREG nor S_ISLNK.
mode_t modeOf(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

std::string linkText(const std::string& path) {
  char text[256];
  ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  return length < 0 ? "" : std::string(text, static_cast<size_t>(length));
}

TEST(AtomicFileTest, ReplacementKeepsModeAndWritesThroughLinks) {
  // With this mask a new file of mode 0666 becomes 0640, the value the rows without an existing
  // file expect. The mask belongs to the whole process, so it is put back at the end.
  const mode_t mask = ::umask(027);
  static const struct {
    const char* what;
    mode_t existing;   // 0: no file before
    const char* link;  // null: "out" is the file itself; else its link text
    mode_t mode;       // of the file written
  } cases[] = {
      {"new file", 0, nullptr, 0640},
      {"private file", 0600, nullptr, 0600},
      {"read-only file", 0444, nullptr, 0444},
      {"link to a file", 0604, "real", 0604},
      {"dangling link", 0, "real", 0640},
      {"dangling link into a directory", 0, "sub/../sub/real", 0640},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.path("sub").c_str(), 0777), 0);
    // The link text is relative to the directory that holds the link, so joining it to the same
    // directory names the file the link leads to.
    const std::string file = dir.path(c.link ? c.link : "out");
    if (c.existing != 0) {
      writeFile(file, "old");
      // chmod() ignores the umask, so modes such as 0604 and 0444 arrive exactly as the table
      // gives them.
      ASSERT_EQ(::chmod(file.c_str(), c.existing), 0);
    }
    if (c.link) {
      ASSERT_EQ(::symlink(c.link, dir.path("out").c_str()), 0);
    }

    EXPECT_EQ(writeFileAtomically(dir.path("out"), "file", "new").code(), 0)
        << c.what;
    EXPECT_EQ(readFile(file), "new") << c.what;
    EXPECT_EQ(modeOf(file) & 07777, c.mode) << c.what;
    EXPECT_TRUE(S_ISREG(modeOf(file))) << c.what;
    if (c.link) {
      EXPECT_TRUE(S_ISLNK(modeOf(dir.path("out")))) << c.what;
      EXPECT_EQ(linkText(dir.path("out")), c.link) << c.what;
    }
  }
  ::umask(mask);
}

TEST(AtomicFileTest, RefusalsLeaveNothing) {
  ScratchDir dir;
  ASSERT_EQ(::symlink("b", dir.path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir.path("b").c_str()), 0);
  ASSERT_EQ(::symlink("missing/real", dir.path("lost").c_str()), 0);
  const std::vector<std::string> before = namesIn(dir.path());
  static const struct {
    const char* name;
    int error;
  } cases[] = {
      {"a", ELOOP},
      {"lost", ENOENT},  // the link's target directory does not exist
      {".", EISDIR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeFileAtomically(dir.path(c.name), "file", "x").code(),
              c.error)
        << c.name;
  }
  EXPECT_EQ(namesIn(dir.path()), before);
}

TEST(AtomicFileTest, NamesUpToTheSystemsLimitFit) {
  ScratchDir dir;
  // 255 bytes is the usual limit of one name, so a temporary named after its target plus a suffix
  // would not fit here.
  const std::string longest(255, 'n');
  EXPECT_EQ(writeFileAtomically(dir.path(longest), "file", "x").code(), 0);
  EXPECT_EQ(readFile(dir.path(longest)), "x");
  EXPECT_EQ(writeFileAtomically(dir.path(longest + "n"), "file", "x").code(),
            ENAMETOOLONG);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{longest});
}

TEST(AtomicFileTest, TemporaryIsHiddenAndNamesItsWriter) {
  ScratchDir dir;
  AtomicFile file;
  ASSERT_TRUE(file.open(dir.path("trainInput.xml")));
  std::vector<std::string> names = namesIn(dir.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string prefix =
      ".tobrik-partial-" + writerTag() + "-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(temporaryPrefix() + "-", prefix);
  EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
  EXPECT_EQ(names[0].size(), prefix.size() + 6) << names[0];
  file.discard();
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A process that is gone: its id stays free for a moment after it is
// reaped (the kernel hands out ids in increasing order).
pid_t goneProcess() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Of this host and namespace, the files of gone writers go at once; of
// other hosts and namespaces, whose writers cannot be seen from here (and of
// names without a tag), only those unchanged for a day.
TEST(AtomicFileTest, StaleTemporariesOfGoneWritersAreRemoved) {
  ScratchDir dir;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t live = ::fork();
  if (live == 0) {
    char byte;
    ::close(hold[1]);
    if (::read(hold[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string gone = std::to_string(goneProcess());
  const std::string ours = ".tobrik-partial-" + writerTag() + "-";
  const std::string other = ".tobrik-partial-node2.1a2b3c4d.4026531836-";
  const std::string untagged = ".tobrik-partial-";
  const std::vector<std::string> kept = {
      ours + std::to_string(live) + "-aB3xYz",
      other + gone + "-aB3xYz",
      untagged + gone + "-aB3xYz",
      ".tobrik-partial-12x-aB3xYz",  // not names this library makes
      ".tobrik-partial-1-aB3xYzq",
      ".tobrik-partial--1-aB3xYz",
      "trainInput.xml",
  };
  for (const std::string& name : kept) writeFile(dir.path(name), "kept");
  const std::vector<std::string> stale = {
      ours + gone + "-aB3xYz",
      other + gone + "-dayOld",
      other + "1-dayOld",
      untagged + gone + "-dayOld",
  };
  for (const std::string& name : stale) {
    writeFile(dir.path(name), "stale");
    if (name.find("dayOld") == std::string::npos) continue;
    const timespec dayAndSecondAgo[2] = {{::time(nullptr) - 86401, 0},
                                         {::time(nullptr) - 86401, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path(name).c_str(), dayAndSecondAgo, 0),
              0);
  }

  EXPECT_EQ(writeFileAtomically(dir.path("out.xml"), "file", "x").code(), 0);
  std::vector<std::string> expected = kept;
  expected.push_back("out.xml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir.path()), expected);
  ::close(hold[1]);
  ::waitpid(live, nullptr, 0);
}

// A part written from a second process id namespace (another host on a
// shared disk, a container) while this process writes another into the same
// folder: its clean-up cannot see this writer, and must keep its file.
TEST(AtomicFileTest, WritersInTwoPidNamespacesKeepEachOthersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --pid needs root";
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no unshare --pid here";
  }
  ScratchDir dir;
  std::vector<std::string> images;
  for (int i = 0; i < 4; ++i) {
    images.push_back(std::to_string(i) + ".png");
    ASSERT_TRUE(cv::imwrite(dir.path(images.back()), texturedImage(i, 16)));
  }
  writeFile(dir.path("seq.xml"), sequenceFile(dir.path(), images));
  AtomicFile first;
  ASSERT_TRUE(first.open(dir.path("prints-1.csv")));
  ASSERT_TRUE(first.write("part one, still being written\n"));
  const std::string second = "unshare --pid --fork " +
                             std::string(FINGERPRINTIMAGES_EXE) +
                             " -part 2/2 " + dir.path("seq.xml") + " " +
                             dir.path("prints-2.csv") + " 2>/dev/null";
  ASSERT_EQ(std::system(second.c_str()), 0) << second;
  EXPECT_TRUE(first.commit()) << first.status("cannot write").message();
  EXPECT_EQ(readFile(dir.path("prints-1.csv")),
            "part one, still being written\n");
  EXPECT_EQ(
      readFile(dir.path("prints-2.csv")).rfind("# tobrik fingerprints", 0), 0u);
  images.insert(images.end(), {"prints-1.csv", "prints-2.csv", "seq.xml"});
  EXPECT_EQ(namesIn(dir.path()), images);
}

// A stop signal while temporary files are open removes them and ends the
// process by that signal; what was committed before stays.
TEST(AtomicFileTest, StopSignalRemovesTemporaries) {
  for (int signal : {SIGINT, SIGTERM}) {
    ScratchDir dir;
    writeFile(dir.path("a"), "old");
    writeFile(dir.path("b"), "old");
    pid_t child = ::fork();
    if (child == 0) {
      if (!catchStopSignals()) ::_exit(2);
      // The three files stand for three stages: committed, closed but not committed, and still
      // open for writing. The signal must remove the temporaries of the last two and leave the
      // first in place.
      AtomicFile done, open[2];
      if (!done.open(dir.path("done")) || !done.write("new") ||
          !done.commit() || !open[0].open(dir.path("a")) ||
          !open[0].write("new") || !open[0].close() ||
          !open[1].open(dir.path("b")) || !open[1].write("new")) {
        ::_exit(3);
      }
      ::raise(signal);
      for (;;) ::pause();  // the stop ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by the signal itself is required. The exit codes 2 and 3 of a failed setup fail here
    // and show in the printed status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << signal << ": status " << status;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "b", "done"}))
        << signal;
    EXPECT_EQ(readFile(dir.path("a")) + readFile(dir.path("b")), "oldold");
  }
}

}  // namespace

}  // namespace tobrik
