// SequenceWriter: the one writer of image sequence files (an internal header,
// never installed).  A file's names are stretches of one source sequence,
// each name of a stretch repeated as often as the file needs it in a row;
// tbkImageSequence::write() is the case of one stretch, the whole sequence,
// once.  Every file is the header with the writer's directory, one line per
// name and the closing line, and is written whole or not at all.
//
// A writer that writes many files from one source formats the lines of the
// names those files hold once (keepLines()), so that a file is then written
// as ranges of that one buffer, gathered into few system calls; the names it
// did not keep are formatted as they are written.
//
// keepLines() is called before any other use, on one thread; after it, the
// const methods may be called from several threads at once, each writing its
// own file.  The source must outlive the writer and stay unchanged.
#ifndef TOBRIK_IO_SEQUENCEWRITER_H_
#define TOBRIK_IO_SEQUENCEWRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomicFile.h"
#include "base/status.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// The names [first, last) of the source, each written `times` times in a
// row; indices past the source's end are clamped.
struct NameRange {
  size_t first = 0;
  size_t last = 0;
  uint32_t times = 1;
};

class SequenceWriter {
 public:
  // A writer of files from the names of `source`, each with `directory` as
  // its "dir" (none when `directory` is empty).
  SequenceWriter(const tbkImageSequence& source, std::string_view directory);
  SequenceWriter(const SequenceWriter&) = delete;
  SequenceWriter& operator=(const SequenceWriter&) = delete;

  // Formats the lines of the names in `ranges` (ascending, not overlapping;
  // `times` does not matter) once, on several threads when they are many,
  // and keeps them until the writer ends.  Throws std::bad_alloc when their
  // memory cannot be had.
  void keepLines(const std::vector<NameRange>& ranges);

  // Returns the size in bytes of the lines of the names [first, last), each
  // once.
  size_t linesSize(size_t first, size_t last) const;

  // Returns the size of a file's header and closing line together.
  size_t frameSize() const;

  // Returns success when the directory and every name of the file `ranges`
  // describes can be stored in XML; else the failure that says what is
  // wrong with the directory or with the first name that cannot, by its
  // index in that file, as in 'name 3 "a\x01" cannot be stored in XML
  // (byte 1 is the control byte 0x01)'.
  Status storable(const std::vector<NameRange>& ranges) const;

  // Writes the file of `ranges` into `file`, which is open, and closes it
  // (committing is the caller's).  Returns success, or "cannot write image
  // sequence <target>: " and why: what problem() says (before anything is
  // written), or the system's reason (with its errno as the code).
  Status write(const std::vector<NameRange>& ranges, AtomicFile& file) const;

  // Writes the file of `ranges` at `path`, whole or not at all.  Returns
  // what the other write() returns; `path` is then as it was.
  Status write(const std::vector<NameRange>& ranges,
               const std::string& path) const;

  // Returns the bytes of the file of `ranges`, whatever its names.
  std::string text(const std::vector<NameRange>& ranges) const;

 private:
  // The kept lines of the names [first, last): lines_[begin, end).
  struct Span {
    size_t first, last;
    size_t begin, end;
  };
  template <typename Out>
  void emit(const std::vector<NameRange>& ranges, Out& out) const;
  // Returns the kept span that holds name `index`, or null; `hint`, when
  // given, is the span looked at last.
  const Span* spanOf(size_t index, const Span* hint) const;
  // Returns the first kept name at or after `index`, or the source's size.
  size_t nextKept(size_t index) const;
  // Returns the offset in lines_ of the line of name `index` in `span`
  // (`index` may be span.last: the span's end).
  size_t lineOffset(const Span& span, size_t index) const;

  const tbkImageSequence& source_;
  std::string header_;
  Status directoryProblem_;  // success when the directory can be stored
  std::unique_ptr<char[]> lines_;
  std::vector<Span> spans_;  // ascending
  // Kept names whose text XML cannot carry, ascending, with what is wrong.
  std::vector<std::pair<size_t, std::string>> unfit_;
};

}  // namespace tobrik

#endif  // TOBRIK_IO_SEQUENCEWRITER_H_
