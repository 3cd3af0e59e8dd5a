// Reading and writing the image sequence file.
//
// The reader streams the file through expat and collects the directory and
// names into a staging sequence; only a document that expat accepts to its end
// reaches the caller's sequence, since expat reports elements before it finds
// a later error.  The writer formats into a large buffer and escapes only the
// bytes that would otherwise be lost or break the XML.
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "tbkImageSequence.h"
#include "tbkLogger.h"

namespace {

constexpr size_t kChunkSize = 1 << 20;

bool equalsIgnoreAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Returns the value of the first attribute called `name`, or null.
const char* findAttribute(const XML_Char** attributes, const char* name) {
  for (; attributes[0] != nullptr; attributes += 2) {
    if (equalsIgnoreAsciiCase(attributes[0], name)) return attributes[1];
  }
  return nullptr;
}

struct ReadState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool failed = false;  // wrong root, or out of memory while collecting
  bool hasDirectory = false;
  std::string directory;
  tbkImageSequence names;
};

void XMLCALL onStartElement(void* user, const XML_Char* name,
                            const XML_Char** attributes) {
  auto* state = static_cast<ReadState*>(user);
  ++state->depth;
  try {
    if (state->depth == 1) {
      if (!equalsIgnoreAsciiCase(name, "ImageSequence")) {
        state->failed = true;
        XML_StopParser(state->parser, XML_FALSE);
        return;
      }
      if (const char* dir = findAttribute(attributes, "dir")) {
        state->hasDirectory = true;
        state->directory = dir;
      }
    } else if (state->depth == 2 && equalsIgnoreAsciiCase(name, "Image")) {
      // A nameless Image still takes its place, so that the indices of the
      // later images (which label files refer to) stay those of the file.
      const char* value = findAttribute(attributes, "name");
      state->names.appendName(value != nullptr ? value : "");
    }
  } catch (const std::bad_alloc&) {
    state->failed = true;
    XML_StopParser(state->parser, XML_FALSE);
  }
}

void XMLCALL onEndElement(void* user, const XML_Char*) {
  --static_cast<ReadState*>(user)->depth;
}

// One parse of one document; no handler reaches outside the document, so
// external entities and DTDs are never read.
class Reader {
 public:
  Reader() : parser_(XML_ParserCreate(nullptr)) {
    state_.parser = parser_;
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, &state_);
    XML_SetElementHandler(parser_, onStartElement, onEndElement);
  }
  ~Reader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Guesses the space the names need from the document's size; untouched
  // capacity costs address space only, and growth by doubling would
  // otherwise hold old and new buffers at once.
  void expectBytes(size_t bytes) {
    try {
      state_.names.reserve(bytes / 8, bytes);
    } catch (const std::bad_alloc&) {
    }
  }

  // Parses the whole document `text`, in chunks that fit expat's int
  // lengths; returns false when it is rejected.
  bool feedText(std::string_view text) {
    if (parser_ == nullptr) return false;
    do {
      size_t piece = std::min(text.size(), kChunkSize);
      bool last = piece == text.size();
      if (XML_Parse(parser_, text.data(), static_cast<int>(piece), last) !=
          XML_STATUS_OK) {
        return false;
      }
      text.remove_prefix(piece);
    } while (!text.empty());
    return !state_.failed;
  }

  // Reads the open file `fd` to its end; returns false when it is rejected.
  bool feedFile(int fd) {
    if (parser_ == nullptr) return false;
    for (;;) {
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(kChunkSize));
      if (buffer == nullptr) return false;
      ssize_t got = ::read(fd, buffer, kChunkSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (XML_ParseBuffer(parser_, static_cast<int>(got), got == 0) !=
          XML_STATUS_OK) {
        return false;
      }
      if (got == 0) return !state_.failed;
    }
  }

  tbkImageSequence& names() { return state_.names; }
  // The directory an accepted document gives: its "dir" value and "/", or
  // the empty text when the root has no "dir".
  std::string directory() const {
    return state_.hasDirectory ? state_.directory + "/" : std::string();
  }

 private:
  XML_Parser parser_;
  ReadState state_;
};

// A sink that appends to a string: the in-memory form of the file.
class StringSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void append(const char* data, size_t size) { out_->append(data, size); }

 private:
  std::string* out_;
};

// A sink that writes to a file descriptor through a large buffer and keeps
// the first error.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd), buffer_(new char[kChunkSize]) {}
  void append(const char* data, size_t size) {
    if (size > kChunkSize - used_) {
      flush();
      if (size > kChunkSize) {
        writeAll(data, size);
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  // Returns 0 when everything so far reached the file, else the errno.
  int flush() {
    writeAll(buffer_.get(), used_);
    used_ = 0;
    return error_;
  }

 private:
  void writeAll(const char* data, size_t size) {
    while (size > 0 && error_ == 0) {
      ssize_t done = ::write(fd_, data, size);
      if (done < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      data += done;
      size -= static_cast<size_t>(done);
    }
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  int error_ = 0;
};

// The replacement of each byte that an attribute value cannot carry as it is:
// markup characters, and the white space that readers turn into blanks.
const char* escapeOf(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}

struct EscapeTable {
  bool special[256] = {};
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      special[c] = escapeOf(static_cast<unsigned char>(c)) != nullptr;
    }
  }
};
const EscapeTable kEscapes;

// Returns the first byte in [p, end) that needs escaping, or end.  Names are
// scanned eight bytes at a step: a word is looked at byte by byte only when
// it holds a quote, an ampersand, a less-than sign or a byte below 14 (the
// three white-space escapes lie there).
const char* findSpecial(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  auto hasByte = [](uint64_t word, unsigned char c) {
    uint64_t v = word ^ (kOnes * c);
    return (v - kOnes) & ~v & kHighs;
  };
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t below14 = (word - kOnes * 14) & ~word & kHighs;
    if ((below14 | hasByte(word, '"') | hasByte(word, '&') |
         hasByte(word, '<')) == 0) {
      continue;
    }
    for (const char* q = p; q != p + 8; ++q) {
      if (kEscapes.special[static_cast<unsigned char>(*q)]) return q;
    }
  }
  for (; p != end; ++p) {
    if (kEscapes.special[static_cast<unsigned char>(*p)]) return p;
  }
  return end;
}

template <typename Sink>
void appendEscaped(Sink& sink, std::string_view text) {
  const char* run = text.data();
  const char* end = run + text.size();
  for (;;) {
    const char* special = findSpecial(run, end);
    sink.append(run, static_cast<size_t>(special - run));
    if (special == end) return;
    const char* replacement = escapeOf(static_cast<unsigned char>(*special));
    sink.append(replacement, std::strlen(replacement));
    run = special + 1;
  }
}

template <typename Sink>
void appendLiteral(Sink& sink, std::string_view text) {
  sink.append(text.data(), text.size());
}

void logWriteError(const std::string& path, int error) {
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, "cannot write image sequence " + path +
                                             ": " + std::strerror(error));
  }
}

}  // namespace

template <typename Sink>
static void formatSequence(const tbkImageSequence& sequence, Sink& sink) {
  appendLiteral(sink, "<ImageSequence\n  dir=\"");
  appendEscaped(sink, sequence.getDirectory());
  appendLiteral(sink, "\"\n  version=\"1.0\">\n");
  for (size_t i = 0, n = sequence.size(); i < n; ++i) {
    appendLiteral(sink, "  <Image name=\"");
    appendEscaped(sink, sequence.nameView(i));
    appendLiteral(sink, "\"/>\n");
  }
  appendLiteral(sink, "</ImageSequence>\n");
}

void tbkImageSequence::adopt(tbkImageSequence& staged, std::string directory) {
  if (ends_.empty()) {
    // The common case, and free: take the staged buffers whole.
    chars_.swap(staged.chars_);
    ends_.swap(staged.ends_);
  } else {
    appendNames(staged, 0, staged.size());
  }
  directory_ = std::move(directory);
}

void tbkImageSequence::load(const std::string& path) {
  bool accepted = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Reader reader;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      reader.expectBytes(static_cast<size_t>(info.st_size));
    }
    accepted = reader.feedFile(fd);
    ::close(fd);
    if (accepted) adopt(reader.names(), reader.directory());
  }
  if (!accepted && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    tbkLogger::logMessage(TBK_LOG_WARNING,
                          "image sequence " + path + " is empty");
  }
}

bool tbkImageSequence::loadFromString(std::string_view text) {
  Reader reader;
  if (!reader.feedText(text)) return false;
  adopt(reader.names(), reader.directory());
  return true;
}

std::string tbkImageSequence::toXml() const {
  std::string out;
  StringSink sink(&out);
  formatSequence(*this, sink);
  return out;
}

bool tbkImageSequence::write(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    logWriteError(path, errno);
    return false;
  }
  FileSink sink(fd);
  formatSequence(*this, sink);
  int error = sink.flush();
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    logWriteError(path, error);
    return false;
  }
  return true;
}
