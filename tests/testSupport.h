// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, the names of a sequence as a list, a split's fold files and the
// colours of a report's map; which sanitizer the build has.
#ifndef TOBRIK_TESTS_TESTSUPPORT_H_
#define TOBRIK_TESTS_TESTSUPPORT_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

// TOBRIK_ADDRESS_SANITIZER and TOBRIK_THREAD_SANITIZER are defined in the
// builds with those sanitizers, for the tests they cannot run in.
#if defined(__SANITIZE_ADDRESS__)
#define TOBRIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOBRIK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOBRIK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOBRIK_THREAD_SANITIZER 1
#endif
#endif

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

// Returns the text the library writes for a sequence of `names` (written as
// given, no escaping) in the directory `dir`.
std::string sequenceFile(const std::string& dir,
                         const std::vector<std::string>& names);

// Writes `bytes` as the file "image" in `dir` and returns the sequence of
// that one image.
tbkImageSequence oneImageSequence(const ScratchDir& dir,
                                  const std::string& bytes);

// Returns the names of `sequence` in order.
std::vector<std::string> namesOf(const tbkImageSequence& sequence);

// A random split for cross-checks: up to 40 images, 0 to 5 folds, and up to
// 12 scenes whose ranges overlap, reach past either end or cover nothing,
// each test data in up to 3 folds (repeats included).
struct RandomSplit : Split {
  int images = 0;
};
RandomSplit randomSplit(std::mt19937& random);

// Makes the directory `folder` and runs crossSplit on `imageSeq` and
// `foldLabels` into it, its messages to standard error dropped; returns the
// run's status, or -1 (with a test failure) when the directory cannot be
// made.
int crossSplitInto(const std::string& imageSeq, const std::string& foldLabels,
                   const std::string& folder);

// Returns the pixel of the 3-channel picture `map` at row `y`, column `x`
// as 0xRRGGBB.
uint32_t rgbAt(const cv::Mat& map, int y, int x);

// Returns a 9x8 grey image whose row r rises where bit r*8+c of `bits` is
// set, so that its difference hash is `bits` (INTER_AREA to 9x8 changes
// nothing).
cv::Mat imageWithHash(uint64_t bits);

// Returns whether /usr/bin/python3 can be started and import `modules`
// ("numpy, cv2"; none when empty).
bool havePython3(const std::string& modules = "");

// Runs `script` with /usr/bin/python3 in the directory `dir`, as run.py there;
// returns its exit status as std::system() gives it, and what it printed
// on either stream in `printed`.
int runPython3(const std::string& dir, const std::string& script,
               std::string& printed);

// Returns the lines of the first ```python block of the README that comes
// after the text `after`, without the indent of the fence (a block in a list
// item is indented); the empty text when there is none.
std::string readmePython(const std::string& after);

}  // namespace tobrik

#endif  // TOBRIK_TESTS_TESTSUPPORT_H_
