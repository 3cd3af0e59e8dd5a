/*
 * Does the work the tests share: scratch directories, whole-file reads and writes, resetting the
 * logger, random splits, pictures with known pixels, and cutting Python blocks out of the README
 * and running scripts. readFile() and writeFile() are the base that several other helpers stand
 * on. Failures come back in different ways: an exception when no scratch directory can be made,
 * otherwise an empty text, a status or a recorded test failure.
 */
#include "testSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/consoleOut.h"
#include "crossSplit/crossSplit.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr ? tmp : "/tmp") + "/tobrik_test_XXXXXX";
  // mkdtemp() replaces the six X in place, so it needs a writable string, which then holds the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch directory");
  }
  root_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code a failed removal is reported there and not thrown, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDir::path(const std::string& name) const {
  // The bare directory comes without a trailing slash, so callers that want a prefix for names add
  // one.
  return name.empty() ? root_ : root_ + "/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
  struct stat info;
  // stat() follows links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> namesOf(const tbkImageSequence& sequence) {
  std::vector<std::string> names;
  for (size_t i = 0; i < sequence.size(); ++i) {
    names.push_back(sequence.nameAt(i));
  }
  return names;
}

RandomSplit randomSplit(std::mt19937& random) {
  auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  RandomSplit split;
  split.images = uniform(0, 40);
  split.folds = uniform(0, 5);
  for (int s = uniform(0, 12); s > 0; --s) {
    int start = uniform(-5, split.images + 3);
    // The end may lie before the start: 12 with a step of -3 gives 12 to 9, a scene that covers
    // nothing.
    const int end = start + uniform(-3, 15);
    std::vector<int> tests;
    // Without folds there is no label to draw, and uniform(0, -1) would break the distribution's
    // rule that low is not above high, so the list stays empty.
    for (int t = uniform(0, 3); t > 0 && split.folds > 0; --t) {
      tests.push_back(uniform(0, split.folds - 1));
    }
    split.addScene(start, end, tests);
  }
  return split;
}

LoggerGuard::LoggerGuard() : level_(tbkLogger::getLogLevel()) {}

LoggerGuard::~LoggerGuard() {
  // Callbacks are cleared, not put back: a guard inside another's scope also takes away those set
  // outside it.
  tbkLogger::setErrorCallback(nullptr);
  tbkLogger::setWarningCallback(nullptr);
  tbkLogger::setMessageCallback(nullptr);
  tbkLogger::initialize(nullptr, false, level_);
}

std::string readmePython(const std::string& after) {
  const std::string readme =
      readFile(std::string(TOBRIK_SOURCE_DIR) + "/README.md");
  const std::string open = "```python\n";
  const size_t from = readme.find(after);
  if (from == std::string::npos) return {};
  const size_t start = readme.find(open, from);
  if (start == std::string::npos) return {};
  const size_t end = readme.find("```", start + open.size());
  // The fence's column is the indent to strip. For a fence on the first line rfind() gives npos,
  // and adding 1 wraps to 0, the right line start.
  const size_t indent = start - (readme.rfind('\n', start) + 1);
  std::istringstream block(
      readme.substr(start + open.size(), end - start - open.size()));
  std::string lines;
  for (std::string line; std::getline(block, line);) {
    // A blank line may be shorter than the indent, and substr() throws when it starts past the
    // end, hence the min().
    lines += line.substr(std::min(indent, line.size())) + "\n";
  }
  return lines;
}

int crossSplitInto(const std::string& imageSeq, const std::string& foldLabels,
                   const std::string& folder) {
  // mkdir() also fails when the folder exists, so each call needs a new name.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    ADD_FAILURE() << "cannot make " << folder;
    return -1;
  }
  CrossSplitSettings cross;
  cross.imageSeq = imageSeq;
  cross.foldLabels = foldLabels;
  cross.outputFolder = folder;
  cross.createDir = true;
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  const int status = runCrossSplit(cross, out);
  ::testing::internal::GetCapturedStderr();
  return status;
}

cv::Mat imageWithHash(uint64_t bits) {
  cv::Mat image(8, 9, CV_8UC1);
  for (int r = 0; r < 8; ++r) {
    int value = 100;
    image.at<uint8_t>(r, 0) = static_cast<uint8_t>(value);
    for (int c = 0; c < 8; ++c) {
      // Each bit is a step of 10 up or down from 100, so bits 1, 0 give 100, 110, 100. Eight steps
      // stay within 20 to 180 and cannot overflow a byte.
      value += (bits >> (r * 8 + c)) & 1 ? 10 : -10;
      image.at<uint8_t>(r, c + 1) = static_cast<uint8_t>(value);
    }
  }
  return image;
}

uint32_t rgbAt(const cv::Mat& map, int y, int x) {
  const cv::Vec3b bgr = map.at<cv::Vec3b>(y, x);
  // OpenCV keeps blue first: the bytes 1, 2, 3 become 0x030201.
  return (uint32_t{bgr[2]} << 16) | (uint32_t{bgr[1]} << 8) | bgr[0];
}

std::string sequenceFile(const std::string& dir,
                         const std::vector<std::string>& names) {
  std::string text =
      "<ImageSequence\n  dir=\"" + dir + "\"\n  version=\"1.0\">\n";
  for (const std::string& n : names) text += "  <Image name=\"" + n + "\"/>\n";
  return text + "</ImageSequence>\n";
}

tbkImageSequence oneImageSequence(const ScratchDir& dir,
                                  const std::string& bytes) {
  writeFile(dir.path("image"), bytes);
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  sequence.appendName("image");
  return sequence;
}

// Debian's own: the python3 first on PATH may be another build, without
// Debian's modules.
constexpr const char* kPython3 = "/usr/bin/python3";

bool havePython3(const std::string& modules) {
  const std::string command =
      std::string(kPython3) + " -c '" +
      (modules.empty() ? std::string() : "import " + modules) +
      "' >/dev/null 2>&1";
  // A missing interpreter and a failed import both give a status other than 0, so callers need no
  // separate check.
  return std::system(command.c_str()) == 0;
}

int runPython3(const std::string& dir, const std::string& script,
               std::string& printed) {
  writeFile(dir + "/run.py", script);
  // The shell changes directory, not the test process. Script and output have fixed names, so a
  // second run in `dir` replaces both.
  const std::string command =
      "cd '" + dir + "' && " + kPython3 + " run.py > printed.txt 2>&1";
  const int status = std::system(command.c_str());
  printed = readFile(dir + "/printed.txt");
  return status;
}

std::string refusedAs(const std::string& path, const std::string& problem) {
  if (problem.empty()) return problem;
  return "cannot write image sequence " + path + ": " + problem;
}

}  // namespace tobrik
