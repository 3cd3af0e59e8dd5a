// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, and the names of a sequence as a list.
#ifndef TOBRIK_TESTS_TESTSUPPORT_H_
#define TOBRIK_TESTS_TESTSUPPORT_H_

#include <random>
#include <string>
#include <vector>

#include "foldLabels.h"
#include "tbkImageSequence.h"

namespace tobrik {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Returns the directory's path joined with `name`.
  std::string path(const std::string& name = "") const;

 private:
  std::string root_;
};

// Puts the process-wide logger back as tests expect it when it goes: the log
// level it had when made, no log file and no callbacks.  A test that changes
// the logger holds one, so that the order of the tests cannot matter.
class LoggerGuard {
 public:
  LoggerGuard();
  ~LoggerGuard();
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;

 private:
  int level_;
};

// Returns the bytes of the file at `path`; the empty text when unreadable.
std::string readFile(const std::string& path);

// Writes `bytes` to the file at `path`, replacing it.
void writeFile(const std::string& path, const std::string& bytes);

// Returns whether something exists at `path`.
bool exists(const std::string& path);

// Returns what a refused image sequence write says: "cannot write image
// sequence <path>: <problem>", or the empty text for no problem.
std::string refusedAs(const std::string& path, const std::string& problem);

// Returns the names of `sequence` in order.
std::vector<std::string> namesOf(const tbkImageSequence& sequence);

// A random split for cross-checks: up to 40 images, 0 to 5 folds, and up to
// 12 scenes whose ranges overlap, reach past either end or cover nothing,
// each test data in up to 3 folds (repeats included).
struct RandomSplit : Split {
  int images = 0;
};
RandomSplit randomSplit(std::mt19937& random);

// Returns the lines of the first ```python block of the README that comes
// after the text `after`, without the indent of the fence (a block in a list
// item is indented); the empty text when there is none.
std::string readmePython(const std::string& after);

}  // namespace tobrik

#endif  // TOBRIK_TESTS_TESTSUPPORT_H_
