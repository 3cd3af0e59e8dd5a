// The expat reader of the image sequence file, as the one-parser read and
// the pieces of the parallel read share it (an internal header, never
// installed): one Reader parses one document, whole or as the pieces of one,
// into a sequence of its own or a NameSlab.
//
// A Reader, like a NameSlab, is used by one thread at a time; different ones
// may parse on different threads at once.  The fault points may be reached
// from any thread.
#ifndef TOBRIK_IO_SEQUENCEREADER_H_
#define TOBRIK_IO_SEQUENCEREADER_H_

#include <expat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io/sequenceText.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// What a parser is given at a time from a file or a whole text.
constexpr size_t kChunkSize = 1 << 20;
// What a parser of one piece of a document is given at a time: small, since
// expat may keep a copy of what it is given, once per thread.
constexpr size_t kPieceFeed = 64 << 10;

// A point where the fault `kind` can happen (see injectReadFault()):
// returns whether it is armed and its turn has come.
bool faultDue(ReadFault kind);

// The same, throwing the fault when it is due: std::bad_alloc, or the
// std::system_error of a thread that cannot start.
void faultPoint(ReadFault kind);

// The names of one piece of a document, in room of a fixed size: the
// characters from the front, the end offsets from the back.  A piece's text
// bounds what it can hold (each counted Image takes at least 8 bytes of
// text, "<Image/>", and a name no more than its value as written), so the
// pieces together need at most the document's size, taken at once or not at
// all.
//
// The slabs of one document's pieces lie side by side and are filled on
// different threads at once; each takes a cache line of its own, so that
// one thread's append does not take the line from under another's.
class alignas(64) NameSlab {
 public:
  NameSlab(char* begin, size_t size)
      : chars_(begin), ends_(reinterpret_cast<size_t*>(begin + size)) {}

  // Appends `name`; false when there is no room left.
  bool append(std::string_view name) {
    const size_t room =
        static_cast<size_t>(reinterpret_cast<char*>(ends_) - (chars_ + used_));
    if (room < name.size() + sizeof(size_t)) return false;
    std::memcpy(chars_ + used_, name.data(), name.size());
    used_ += name.size();
    *--ends_ = used_;
    ++count_;
    return true;
  }
  size_t size() const { return count_; }
  size_t bytes() const { return used_; }
  // Appends the names, in their order, to `names`, which has room for them.
  void copyTo(tbkImageSequence& names) const {
    size_t begin = 0;
    for (size_t i = 0; i < count_; ++i) {
      const size_t end = ends_[count_ - 1 - i];
      names.appendName(std::string_view(chars_ + begin, end - begin));
      begin = end;
    }
  }

 private:
  char* chars_;
  size_t* ends_;  // the last one appended; ends_[count_ - 1] is the first
  size_t used_ = 0;
  size_t count_ = 0;
};

// A general entity the document declares, as far as expat read it.
struct DeclaredEntity {
  bool internal = false;
  std::string value;  // the replacement text of an internal entity
  bool checked = false;
  std::string undeclared;  // once checked: an undeclared entity it uses
};

struct ReadState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool failed = false;  // wrong root, or out of memory while collecting
  std::string reason;   // why, when failed
  bool hasDirectory = false;
  std::string directory;
  tbkImageSequence names;
  NameSlab* slab = nullptr;  // when given, the names go there instead
  size_t expectedBytes = 0;  // the document's size, when known
  // Whether the DTD has parts that are never read (an external subset, a
  // parameter entity reference).  expat then drops a reference to an entity
  // it has not seen declared from an attribute value without a word, since
  // the unread part could declare it; the reader looks for such references
  // in the values it keeps.
  bool notStandalone = false;
  std::unordered_map<std::string, DeclaredEntity> entities;
  std::string rawTag;  // the current start tag as written, in UTF-8
  bool rawTagLost = false;
};

// One parse of one document; no handler reaches outside the document, so
// external entities and DTDs are never read.
class Reader {
 public:
  // A parser with the reader's handlers; one that could not be made fails
  // every feed with "out of memory".
  Reader();
  ~Reader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Says the document's size, from which the room for the names is guessed.
  void expectBytes(size_t bytes) { state_.expectedBytes = bytes; }
  // Puts the names into `slab` instead of names().
  void collectInto(NameSlab* slab) { state_.slab = slab; }

  // Parses the whole document `text`; returns false when it is rejected.
  bool feedText(std::string_view text) {
    if (parser_ == nullptr) return fail("out of memory");
    return feed(text) && finish();
  }

  // Parses the pieces one after the other as one whole document, calling
  // done(part) for each part of them once expat has taken it; returns false
  // when it is rejected.
  bool feedPieces(std::initializer_list<std::string_view> pieces,
                  const std::function<void(std::string_view)>& done) {
    if (parser_ == nullptr) return fail("out of memory");
    for (std::string_view piece : pieces) {
      while (!piece.empty()) {
        std::string_view part = piece.substr(0, kPieceFeed);
        if (!feed(part)) return false;
        if (done) done(part);
        piece.remove_prefix(part.size());
      }
    }
    return finish();
  }

  // Reads the open file `fd` to its end; returns false when it is rejected.
  // `size`, when known (else 0), keeps the buffer of a small file small.
  bool feedFile(int fd, size_t size) {
    if (parser_ == nullptr) return fail("out of memory");
    const size_t chunk = size > 0 ? std::min(kChunkSize, size + 1) : kChunkSize;
    for (;;) {
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(chunk));
      if (buffer == nullptr) return fail("out of memory");
      ssize_t got = ::read(fd, buffer, chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (got == 0) return finish();
      if (XML_ParseBuffer(parser_, static_cast<int>(got), XML_FALSE) !=
          XML_STATUS_OK) {
        return parseFailed();
      }
    }
  }

  // Why the document was not accepted; empty when it was.
  const std::string& reason() const { return reason_; }

  tbkImageSequence& names() { return state_.names; }
  // The directory an accepted document gives: its "dir" value and "/", or
  // the empty text when the root has no "dir".
  std::string directory() const {
    return state_.hasDirectory ? state_.directory + "/" : std::string();
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  // A handler's own stop comes back from expat as "parsing aborted"; its
  // reason is the one to give.
  bool parseFailed() {
    if (state_.failed) return fail(state_.reason);
    return fail("line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                ", column " +
                std::to_string(XML_GetCurrentColumnNumber(parser_)) + ": " +
                XML_ErrorString(XML_GetErrorCode(parser_)));
  }

  // Gives expat the next bytes of the document, never with its end: every
  // way of reading ends with finish() alone, since expat judges the last
  // bytes differently when they come with the end flag (after the root of a
  // UTF-16 document it takes a CR and one stray byte that way, and refuses
  // them when the end comes after them).
  bool feed(std::string_view text) {
    while (!text.empty()) {
      const size_t part = std::min(text.size(), kChunkSize);
      if (XML_Parse(parser_, text.data(), static_cast<int>(part), XML_FALSE) !=
          XML_STATUS_OK) {
        return parseFailed();
      }
      text.remove_prefix(part);
    }
    return true;
  }
  bool finish() {
    if (XML_Parse(parser_, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
      return parseFailed();
    }
    return !state_.failed || fail(state_.reason);
  }

  XML_Parser parser_;
  ReadState state_;
  std::string reason_;
};

}  // namespace tobrik

#endif  // TOBRIK_IO_SEQUENCEREADER_H_
