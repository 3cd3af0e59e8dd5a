// Fuzzes the image sequence reader on arbitrary bytes.
//
// A rejected document must leave the sequence exactly as it was; an accepted
// one must give names that survive write() and a second load() unchanged,
// with one more "/" at the end of the directory.  Read in pieces, any
// document must give what one parser gives, error included (the pieces are
// parsed on one thread here, to keep the runs fast; the unit tests use
// several); read from a file, what it gives from memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "io/sequenceText.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkPiecesAgree(std::string_view text) {
  tbkImageSequence whole;
  std::string wholeDirectory;
  const tbkLoadStatus one =
      readSequenceText(text, 1, 1, whole, wholeDirectory, nullptr, nullptr);
  for (unsigned pieces : {2u, 3u, 9u}) {
    tbkImageSequence names;
    std::string directory;
    const tbkLoadStatus split =
        readSequenceText(text, pieces, 1, names, directory, nullptr, nullptr);
    check(split.accepted == one.accepted);
    check(split.reason == one.reason);
    if (!one.accepted) continue;
    check(directory == wholeDirectory);
    check(names.size() == whole.size());
    for (size_t i = 0; i < names.size(); ++i) {
      check(names.nameView(i) == whole.nameView(i));
    }
  }
}

// load() on a file of the bytes gives what loadFromString() gives.  The file
// lives in memory (memfd), named through /proc, so that no run touches the
// disk.
void checkFileAgrees(std::string_view text, const tbkImageSequence& fromText,
                     const tbkLoadStatus& textStatus) {
  static const int fd = [] {
    tbkLogger::initialize(nullptr, false, TBK_LOG_ERROR);
    return ::memfd_create("fuzzSequenceReader", 0);
  }();
  check(fd >= 0);
  check(::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, text.data(), text.size(), 0) ==
        static_cast<ssize_t>(text.size()));
  tbkImageSequence fromFile;
  fromFile.appendName("held");
  const tbkLoadStatus fileStatus =
      fromFile.load("/proc/self/fd/" + std::to_string(fd));
  check(fileStatus.accepted == textStatus.accepted);
  check(fileStatus.reason == textStatus.reason);
  check(fromFile.getDirectory() == fromText.getDirectory());
  check(fromFile.size() == fromText.size());
  for (size_t i = 0; i < fromFile.size(); ++i) {
    check(fromFile.nameView(i) == fromText.nameView(i));
  }
}

}  // namespace

}  // namespace tobrik

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tobrik;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPiecesAgree(text);
  tbkImageSequence sequence;
  sequence.appendName("held");
  const tbkLoadStatus status = sequence.loadFromString(text);
  checkFileAgrees(text, sequence, status);
  if (!status) {
    check(sequence.size() == 1 && sequence.nameAt(0) == "held");
    check(sequence.getDirectory() == ".");
    return 0;
  }
  check(sequence.size() >= 1 && sequence.nameAt(0) == "held");
  // Whatever the reader accepts, the writer can store.
  check(sequence.storageProblem().empty());

  tbkImageSequence again;
  check(again.loadFromString(sequence.toXml()).accepted);
  check(again.size() == sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    check(again.nameView(i) == sequence.nameView(i));
  }
  const std::string& dir = sequence.getDirectory();
  check(again.getDirectory() == (dir.empty() ? dir : dir + "/"));
  return 0;
}
