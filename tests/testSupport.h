// Helpers shared by the tests: scratch directories, whole-file reads and
// writes, and the names of a sequence as a list.
#ifndef TOBRIK_TESTS_TESTSUPPORT_H_
#define TOBRIK_TESTS_TESTSUPPORT_H_

#include <string>
#include <vector>

#include "tbkImageSequence.h"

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

// Returns the bytes of the file at `path`; the empty text when unreadable.
std::string readFile(const std::string& path);

// Writes `bytes` to the file at `path`, replacing it.
void writeFile(const std::string& path, const std::string& bytes);

// Returns whether something exists at `path`.
bool exists(const std::string& path);

// Returns the names of `sequence` in order.
std::vector<std::string> namesOf(const tbkImageSequence& sequence);

#endif  // TOBRIK_TESTS_TESTSUPPORT_H_
