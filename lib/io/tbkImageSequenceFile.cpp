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
#include <string>
#include <utility>

#include "atomicFile.h"
#include "tbkImageSequence.h"
#include "tbkImageSequenceFormat.h"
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
  std::string reason;   // why, when failed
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
        state->reason = "the root element is \"" + std::string(name) +
                        "\", not \"ImageSequence\"";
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
    state->reason = "out of memory";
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
    if (parser_ == nullptr) return fail("out of memory");
    do {
      size_t piece = std::min(text.size(), kChunkSize);
      bool last = piece == text.size();
      if (XML_Parse(parser_, text.data(), static_cast<int>(piece), last) !=
          XML_STATUS_OK) {
        return parseFailed();
      }
      text.remove_prefix(piece);
    } while (!text.empty());
    return !state_.failed || fail(state_.reason);
  }

  // Reads the open file `fd` to its end; returns false when it is rejected.
  bool feedFile(int fd) {
    if (parser_ == nullptr) return fail("out of memory");
    for (;;) {
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(kChunkSize));
      if (buffer == nullptr) return fail("out of memory");
      ssize_t got = ::read(fd, buffer, kChunkSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (XML_ParseBuffer(parser_, static_cast<int>(got), got == 0) !=
          XML_STATUS_OK) {
        return parseFailed();
      }
      if (got == 0) return !state_.failed || fail(state_.reason);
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

  XML_Parser parser_;
  ReadState state_;
  std::string reason_;
};

// A sink that appends to a string: the in-memory form of the file.
class StringSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void append(const char* data, size_t size) { out_->append(data, size); }

 private:
  std::string* out_;
};

// A sink that puts the bytes at a pointer; the room was measured before.
class PointerSink {
 public:
  explicit PointerSink(char* out) : out_(out) {}
  void append(const char* data, size_t size) {
    std::memcpy(out_, data, size);
    out_ += size;
  }
  char* end() const { return out_; }

 private:
  char* out_;
};

// A sink that only counts the bytes.
class SizeSink {
 public:
  void append(const char*, size_t size) { size_ += size; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// A sink that writes to an AtomicFile through a large buffer.
class FileSink {
 public:
  explicit FileSink(AtomicFile& file)
      : file_(file), buffer_(new char[kChunkSize]) {}
  void append(const char* data, size_t size) {
    if (size > kChunkSize - used_) {
      flush();
      if (size > kChunkSize) {
        file_.write(data, size);
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }
  void flush() {
    file_.write(buffer_.get(), used_);
    used_ = 0;
  }

 private:
  AtomicFile& file_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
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

void logWriteError(const std::string& path, const std::string& reason) {
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(
        TBK_LOG_ERROR,
        "cannot write image sequence " + tbkPrintable(path) + ": " + reason);
  }
}

constexpr char kVersionLine[] = "  version=\"1.0\">\n";

// Returns whether [p, end) holds only printable ASCII (0x20 to 0x7E), eight
// bytes at a step: the common case of a name, which needs no closer look.
bool isPlainAscii(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighs;
    uint64_t v = word ^ (kOnes * 0x7F);
    uint64_t is7F = (v - kOnes) & ~v & kHighs;
    if ((word & kHighs) | below20 | is7F) return false;
  }
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string hexByte(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[c >> 4] + kHex[c & 15];
}

template <typename Sink>
void formatImageLine(Sink& sink, std::string_view name) {
  appendLiteral(sink, "  <Image name=\"");
  appendEscaped(sink, name);
  appendLiteral(sink, "\"/>\n");
}

}  // namespace

template <typename Sink>
static void formatHeader(std::string_view directory, Sink& sink) {
  if (directory.empty()) {
    appendLiteral(sink, "<ImageSequence\n");
  } else {
    appendLiteral(sink, "<ImageSequence\n  dir=\"");
    appendEscaped(sink, directory);
    appendLiteral(sink, "\"\n");
  }
  appendLiteral(sink, kVersionLine);
}

template <typename Sink>
static void formatSequence(const tbkImageSequence& sequence, Sink& sink) {
  formatHeader(sequence.getDirectory(), sink);
  for (size_t i = 0, n = sequence.size(); i < n; ++i) {
    formatImageLine(sink, sequence.nameView(i));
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

tbkLoadStatus tbkImageSequence::load(const std::string& path) {
  tbkLoadStatus status;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    status.reason = std::strerror(errno);
  } else {
    Reader reader;
    struct stat info;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      reader.expectBytes(static_cast<size_t>(info.st_size));
    }
    status.accepted = reader.feedFile(fd);
    ::close(fd);
    if (status.accepted) {
      adopt(reader.names(), reader.directory());
    } else {
      status.reason = reader.reason();
    }
  }
  if (!status.accepted && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    tbkLogger::logMessage(TBK_LOG_WARNING,
                          "image sequence " + tbkPrintable(path) + " is empty");
  }
  return status;
}

tbkLoadStatus tbkImageSequence::loadFromString(std::string_view text) {
  tbkLoadStatus status;
  Reader reader;
  status.accepted = reader.feedText(text);
  if (status.accepted) {
    adopt(reader.names(), reader.directory());
  } else {
    status.reason = reader.reason();
  }
  return status;
}

std::string tbkImageSequence::toXml() const {
  std::string out;
  StringSink sink(&out);
  formatSequence(*this, sink);
  return out;
}

std::string tbkImageSequence::storageProblem() const {
  std::string problem = xmlStorageProblem(directory_);
  if (!problem.empty())
    return unfitForXmlText("the directory", directory_, problem);
  for (size_t i = 0; i < size(); ++i) {
    std::string_view name = nameView(i);
    problem = xmlStorageProblem(name);
    if (!problem.empty()) {
      return unfitForXmlText("name " + std::to_string(i), name, problem);
    }
  }
  return {};
}

bool tbkImageSequence::write(const std::string& path) const {
  std::string problem = storageProblem();
  if (!problem.empty()) {
    logWriteError(path, problem);
    return false;
  }
  AtomicFile file;
  if (file.open(path)) {
    FileSink sink(file);
    formatSequence(*this, sink);
    sink.flush();
    if (file.commit()) return true;
  }
  logWriteError(path, std::strerror(file.error()));
  return false;
}

std::string sequenceFileHeader(std::string_view directory) {
  std::string out;
  StringSink sink(&out);
  formatHeader(directory, sink);
  return out;
}

std::string unfitForXmlText(const std::string& what, std::string_view text,
                            const std::string& problem) {
  return what + " \"" + tbkPrintable(text) + "\" cannot be stored in XML (" +
         problem + ")";
}

std::string_view sequenceFileFooter() { return "</ImageSequence>\n"; }

void appendImageLine(std::string& out, std::string_view name) {
  StringSink sink(&out);
  formatImageLine(sink, name);
}

size_t imageLineSize(std::string_view name) {
  SizeSink sink;
  formatImageLine(sink, name);
  return sink.size();
}

char* putImageLine(char* out, std::string_view name) {
  PointerSink sink(out);
  formatImageLine(sink, name);
  return sink.end();
}

std::string xmlStorageProblem(std::string_view text) {
  if (isPlainAscii(text.data(), text.data() + text.size())) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return "byte " + std::to_string(i) + " is the control byte " +
               hexByte(c);
      }
      ++i;
      continue;
    }
    // The length of the UTF-8 sequence and the range of its second byte,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool valid = length != 0 && i + length <= n && bytes[i + 1] >= low &&
                 bytes[i + 1] <= high;
    for (size_t k = 2; valid && k < length; ++k) {
      valid = bytes[i + k] >= 0x80 && bytes[i + k] <= 0xBF;
    }
    if (!valid) {
      return "byte " + std::to_string(i) + " (" + hexByte(c) + ") is not UTF-8";
    }
    // U+FFFE and U+FFFF are not XML characters.
    if (c == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE) {
      return "bytes " + std::to_string(i) + " to " + std::to_string(i + 2) +
             " are U+FFF" + (bytes[i + 2] == 0xBE ? "E" : "F") +
             ", which XML excludes";
    }
    i += length;
  }
  return {};
}
