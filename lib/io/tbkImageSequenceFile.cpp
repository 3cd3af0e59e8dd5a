// Reading and writing the image sequence file.
//
// The reader streams the file through expat and collects the directory and
// names into a staging sequence; only a document that expat accepts to its end
// reaches the caller's sequence, since expat reports elements before it finds
// a later error.  A file of some megabytes is mapped and read in pieces on
// several threads instead, whenever that gives what one parser gives.  The
// writer formats into a large buffer and escapes only the bytes that would
// otherwise be lost or break the XML.
#include <expat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atomicFile.h"
#include "parallel.h"
#include "tbkImageSequence.h"
#include "tbkImageSequenceFormat.h"
#include "tbkImageSequenceRead.h"
#include "tbkLogger.h"

namespace {

constexpr size_t kChunkSize = 1 << 20;
// What a parser of one piece of a document is given at a time: small, since
// expat may keep a copy of what it is given, once per thread.
constexpr size_t kPieceFeed = 64 << 10;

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

// The faults a test can have the reader meet (tbkInjectReadFault): the
// countdown of each kind, 0 when none is armed.
std::atomic<int> faultCountdown[2];

// A point where the fault `kind` can happen: returns whether it is armed and
// its turn has come.
bool faultDue(tbkReadFault kind) {
  std::atomic<int>& countdown = faultCountdown[static_cast<int>(kind)];
  return countdown.load(std::memory_order_relaxed) > 0 &&
         countdown.fetch_sub(1) == 1;
}

// The same, throwing the fault when it is due.
void faultPoint(tbkReadFault kind) {
  if (!faultDue(kind)) return;
  if (kind == tbkReadFault::outOfMemory) throw std::bad_alloc();
  throw std::system_error(EAGAIN, std::generic_category(),
                          "cannot start a thread");
}

// The names of one piece of a document, in room of a fixed size: the
// characters from the front, the end offsets from the back.  A piece's text
// bounds what it can hold (each counted Image takes at least 8 bytes of
// text, "<Image/>", and a name no more than its value as written), so the
// pieces together need at most the document's size, taken at once or not at
// all.
class NameSlab {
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

void fail(ReadState& state, std::string reason) {
  state.failed = true;
  state.reason = std::move(reason);
  XML_StopParser(state.parser, XML_FALSE);
}

int XMLCALL onNotStandalone(void* user) {
  static_cast<ReadState*>(user)->notStandalone = true;
  return XML_STATUS_OK;
}

void XMLCALL onEntityDeclaration(void* user, const XML_Char* name,
                                 int isParameterEntity, const XML_Char* value,
                                 int length, const XML_Char*, const XML_Char*,
                                 const XML_Char*, const XML_Char*) {
  if (isParameterEntity) return;
  auto* state = static_cast<ReadState*>(user);
  try {
    // The first declaration of an entity is the one that holds.
    auto [entity, added] = state->entities.try_emplace(name);
    if (added && value != nullptr) {
      entity->second.internal = true;
      entity->second.value.assign(value, static_cast<size_t>(length));
    }
  } catch (const std::bad_alloc&) {
    fail(*state, "out of memory");
  }
}

// No exception may pass through expat's frames.
void XMLCALL onRawText(void* user, const XML_Char* text, int length) {
  auto* state = static_cast<ReadState*>(user);
  try {
    state->rawTag.append(text, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    state->rawTagLost = true;
  }
}

bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isPredefinedEntity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "apos" ||
         name == "quot";
}

std::string undeclaredEntityIn(ReadState& state, std::string_view text);

// Returns the first entity that `name` uses and that was never declared
// where the reader looked (`name` itself, or one its replacement text uses,
// at any depth); empty when there is none.  Each declared entity is looked
// through once, however often it is used.
std::string undeclaredEntity(ReadState& state, const std::string& name) {
  if (isPredefinedEntity(name)) return {};
  auto found = state.entities.find(name);
  if (found == state.entities.end()) return name;
  DeclaredEntity& entity = found->second;
  if (!entity.internal || entity.checked) return entity.undeclared;
  // Marked before the look, so that a cycle (which expat refuses anyway)
  // ends here.
  entity.checked = true;
  std::string undeclared = undeclaredEntityIn(state, entity.value);
  // The look may have added entries, so the entry is found again.
  state.entities[name].undeclared = undeclared;
  return undeclared;
}

// The same for the entity references of `text` (an attribute value as
// written, or a replacement text); character references are passed over.
std::string undeclaredEntityIn(ReadState& state, std::string_view text) {
  for (size_t at = text.find('&'); at != std::string_view::npos;
       at = text.find('&', at + 1)) {
    const size_t end = text.find(';', at);
    if (end == std::string_view::npos) break;
    if (text[at + 1] == '#') continue;
    std::string undeclared =
        undeclaredEntity(state, std::string(text.substr(at + 1, end - at - 1)));
    if (!undeclared.empty()) return undeclared;
  }
  return {};
}

// Returns the value of the first attribute called `name` in the start tag
// `tag` as written, entity references unexpanded; null when the tag does not
// give one (the value is then a default from the DTD).
std::optional<std::string_view> writtenAttribute(std::string_view tag,
                                                 const char* name) {
  size_t at = 1;
  while (at < tag.size() && !isXmlSpace(tag[at]) && tag[at] != '/' &&
         tag[at] != '>') {
    ++at;
  }
  for (;;) {
    while (at < tag.size() && isXmlSpace(tag[at])) ++at;
    if (at >= tag.size() || tag[at] == '/' || tag[at] == '>') return {};
    const size_t nameBegin = at;
    while (at < tag.size() && tag[at] != '=' && !isXmlSpace(tag[at])) ++at;
    const std::string attribute(tag.substr(nameBegin, at - nameBegin));
    while (at < tag.size() && tag[at] != '\'' && tag[at] != '"') ++at;
    if (at >= tag.size()) return {};
    const size_t valueEnd = tag.find(tag[at], at + 1);
    if (valueEnd == std::string_view::npos) return {};
    if (equalsIgnoreAsciiCase(attribute.c_str(), name)) {
      return tag.substr(at + 1, valueEnd - at - 1);
    }
    at = valueEnd + 1;
  }
}

// In a document whose DTD is not all read, refuses a kept value that used an
// entity expat never saw declared, which it would have dropped silently.
void checkWrittenValue(ReadState& state, const char* attribute) {
  if (!state.notStandalone) return;
  state.rawTag.clear();
  state.rawTagLost = false;
  XML_SetDefaultHandlerExpand(state.parser, onRawText);
  XML_DefaultCurrent(state.parser);
  XML_SetDefaultHandlerExpand(state.parser, nullptr);
  if (state.rawTagLost) throw std::bad_alloc();
  const std::optional<std::string_view> written =
      writtenAttribute(state.rawTag, attribute);
  if (!written) return;
  const std::string undeclared = undeclaredEntityIn(state, *written);
  if (undeclared.empty()) return;
  fail(state, "line " + std::to_string(XML_GetCurrentLineNumber(state.parser)) +
                  ", column " +
                  std::to_string(XML_GetCurrentColumnNumber(state.parser)) +
                  ": undefined entity \"" + undeclared +
                  "\" (an external DTD, which could declare it, is never "
                  "read)");
}

void XMLCALL onStartElement(void* user, const XML_Char* name,
                            const XML_Char** attributes) {
  auto* state = static_cast<ReadState*>(user);
  ++state->depth;
  try {
    if (state->depth == 1) {
      if (!equalsIgnoreAsciiCase(name, "ImageSequence")) {
        fail(*state, "the root element is \"" + std::string(name) +
                         "\", not \"ImageSequence\"");
        return;
      }
      // Room for the names is guessed from the document's size, once the
      // root says that it is a sequence; untouched capacity costs address
      // space only, and growth by doubling would otherwise hold old and new
      // buffers at once.
      if (state->slab == nullptr && state->expectedBytes > 0) {
        try {
          state->names.reserve(state->expectedBytes / 8, state->expectedBytes);
        } catch (const std::bad_alloc&) {
        }
      }
      if (const char* dir = findAttribute(attributes, "dir")) {
        state->hasDirectory = true;
        state->directory = dir;
        checkWrittenValue(*state, "dir");
      }
    } else if (state->depth == 2 && equalsIgnoreAsciiCase(name, "Image")) {
      // A nameless Image still takes its place, so that the indices of the
      // later images (which label files refer to) stay those of the file.
      const char* value = findAttribute(attributes, "name");
      faultPoint(tbkReadFault::outOfMemory);
      if (state->slab == nullptr) {
        state->names.appendName(value != nullptr ? value : "");
      } else if (!state->slab->append(value != nullptr ? value : "")) {
        fail(*state, "out of memory");
        return;
      }
      if (value != nullptr) checkWrittenValue(*state, "name");
    }
  } catch (const std::bad_alloc&) {
    fail(*state, "out of memory");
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
    XML_SetNotStandaloneHandler(parser_, onNotStandalone);
    XML_SetEntityDeclHandler(parser_, onEntityDeclaration);
  }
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

// Reading a large document on several threads.  The text is cut before
// start tags; each piece is parsed by a parser of its own, wrapped in the
// root element's tags, and the names come together in order.  A cut that
// falls inside a comment, a CDATA section or a nested element leaves a piece
// that is not well-formed, so any piece that fails sends the whole text back
// to one serial parse, which then gives exactly its own result and error.
// Documents whose meaning can reach across pieces (a DOCTYPE, with its
// entities and default attributes; an encoding other than UTF-8) are never
// cut.

// What the document's start says: the root element's name, and whether the
// document may be cut at all.
struct Prolog {
  XML_Parser parser = nullptr;
  std::string root;
  bool cuttable = true;
};

void XMLCALL onPrologRoot(void* user, const XML_Char* name, const XML_Char**) {
  auto* prolog = static_cast<Prolog*>(user);
  prolog->root = name;
  XML_StopParser(prolog->parser, XML_FALSE);
}

void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*,
                       const XML_Char*, int) {
  static_cast<Prolog*>(user)->cuttable = false;
}

void XMLCALL onXmlDeclaration(void* user, const XML_Char*,
                              const XML_Char* encoding, int) {
  if (encoding != nullptr && !equalsIgnoreAsciiCase(encoding, "UTF-8")) {
    static_cast<Prolog*>(user)->cuttable = false;
  }
}

// Returns the root element's name when `head` (the start of the document)
// reaches it, it is ImageSequence and the document may be cut; else the
// empty text.
std::string cuttableRoot(std::string_view head) {
  // UTF-16 text: its bytes must not be searched for ASCII tags.
  if (head.size() < 4 ||
      head.substr(0, 4).find('\0') != std::string_view::npos ||
      head.substr(0, 2) == "\xFE\xFF" || head.substr(0, 2) == "\xFF\xFE") {
    return {};
  }
  Prolog prolog;
  prolog.parser = XML_ParserCreate(nullptr);
  if (prolog.parser == nullptr) return {};
  XML_SetUserData(prolog.parser, &prolog);
  XML_SetStartElementHandler(prolog.parser, onPrologRoot);
  XML_SetStartDoctypeDeclHandler(prolog.parser, onDoctype);
  XML_SetXmlDeclHandler(prolog.parser, onXmlDeclaration);
  XML_Parse(prolog.parser, head.data(),
            static_cast<int>(std::min(head.size(), kChunkSize)), XML_FALSE);
  XML_ParserFree(prolog.parser);
  // Another root is refused by one parser at once.
  if (!prolog.cuttable ||
      !equalsIgnoreAsciiCase(prolog.root.c_str(), "ImageSequence")) {
    return {};
  }
  return prolog.root;
}

// Returns the offsets where `text` is cut into at most `pieces` pieces:
// before a '<' that opens a start tag, near equal shares; 0 first and the
// size last.
std::vector<size_t> cutsOf(std::string_view text, unsigned pieces) {
  std::vector<size_t> cuts{0};
  for (unsigned k = 1; k < pieces; ++k) {
    size_t at = std::max(text.size() / pieces * k, cuts.back() + 1);
    for (; at + 1 < text.size(); ++at) {
      at = text.find('<', at);
      if (at == std::string_view::npos || at + 1 >= text.size()) {
        at = text.size();
        break;
      }
      const unsigned char next = static_cast<unsigned char>(text[at + 1]);
      if ((next | 0x20) >= 'a' && (next | 0x20) <= 'z') break;
    }
    if (at + 1 >= text.size()) break;
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  return cuts;
}

// Hands the whole pages of a stretch of an anonymous mapping back to the
// kernel: the stretch reads as zeros afterwards.
void dropPages(std::string_view stretch) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(stretch.data());
  uintptr_t end = begin + stretch.size();
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
}

// Anonymous memory of the reader's own, handed back on every path.
class Memory {
 public:
  Memory() = default;
  ~Memory() { release(); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Maps `size` bytes of zeros; returns false when they cannot be had.
  bool map(size_t size) {
    release();
    if (faultDue(tbkReadFault::outOfMemory)) return false;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<char*>(memory);
    size_ = size;
    return true;
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Parses `text` in up to `pieces` pieces on `threads` threads.  Returns
// whether that stood in for the serial parse: `names` and `directory` then
// hold the result.  False sends the caller to the serial parse, also when
// the pieces' memory cannot be had or their threads cannot start, so that
// the verdict is always that of one parser.  `release`, when given,
// receives the stretches of the text that expat has taken, so that the
// caller can drop them while the rest is parsed; a serial parse after a
// false must then still find the text there.  `textDone`, when given, is
// called once the text is no longer needed, before the names come together.
//
// Besides the text, the pieces take the room of their names at once (at
// most the text's size, see NameSlab) and then the accepted names, while
// the room is handed back piece by piece.
bool parseInPieces(std::string_view text, unsigned pieces, unsigned threads,
                   tbkImageSequence& names, std::string& directory,
                   const std::function<void(std::string_view)>& release,
                   const std::function<void()>& textDone) {
  const std::string root = cuttableRoot(text);
  if (root.empty()) return false;
  const std::vector<size_t> cuts = cutsOf(text, pieces);
  const size_t count = cuts.size() - 1;
  if (count < 2) return false;
  // Each piece's room starts where the one before ends, in whole words, so
  // that the end offsets at its back stay aligned.
  std::vector<size_t> rooms{0};
  for (size_t k = 0; k < count; ++k) {
    const size_t bytes = cuts[k + 1] - cuts[k] + 2 * sizeof(size_t);
    rooms.push_back(rooms.back() + bytes / sizeof(size_t) * sizeof(size_t));
  }
  Memory room;
  if (!room.map(rooms.back())) return false;
  std::vector<NameSlab> slabs;
  slabs.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    slabs.emplace_back(room.data() + rooms[k], rooms[k + 1] - rooms[k]);
  }
  const std::string open = "<" + root + ">", close = "</" + root + ">";
  auto taken = [&](std::string_view part) {
    if (release && part.data() >= text.data() &&
        part.data() < text.data() + text.size()) {
      release(part);
    }
  };
  std::vector<std::unique_ptr<Reader>> readers(count);
  std::vector<char> accepted(count, 0);
  faultPoint(tbkReadFault::threadStart);
  forEachOnThreads(count, threads, [&](size_t k) {
    readers[k] = std::make_unique<Reader>();
    std::string_view piece = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
    Reader& reader = *readers[k];
    reader.collectInto(&slabs[k]);
    if (k == 0) {
      accepted[k] = reader.feedPieces({piece, close}, taken);
    } else if (k + 1 == count) {
      accepted[k] = reader.feedPieces({open, piece}, taken);
    } else {
      accepted[k] = reader.feedPieces({open, piece, close}, taken);
    }
  });
  if (std::find(accepted.begin(), accepted.end(), 0) != accepted.end()) {
    return false;
  }
  std::string firstDirectory = readers[0]->directory();
  readers.clear();
  if (textDone) textDone();
  size_t more = 0, bytes = 0;
  for (const NameSlab& slab : slabs) {
    more += slab.size();
    bytes += slab.bytes();
  }
  tbkImageSequence staged;
  staged.reserve(more, bytes);
  for (size_t k = 0; k < count; ++k) {
    slabs[k].copyTo(staged);
    dropPages(
        std::string_view(room.data() + rooms[k], rooms[k + 1] - rooms[k]));
  }
  names = std::move(staged);
  directory = std::move(firstDirectory);
  return true;
}

// Runs parseInPieces(), taking a failure to get memory or threads for the
// pieces as a false: the caller then reads through one parser.
bool tryPieces(std::string_view text, unsigned pieces, unsigned threads,
               tbkImageSequence& names, std::string& directory,
               const std::function<void(std::string_view)>& release,
               const std::function<void()>& textDone) {
  try {
    return parseInPieces(text, pieces, threads, names, directory, release,
                         textDone);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
}

// Runs `read`, which returns a tbkLoadStatus, turning what it throws into a
// refusal with the reason: no exception leaves the reader.
template <typename Read>
tbkLoadStatus refusingExceptions(Read&& read) {
  tbkLoadStatus refused;
  try {
    return read();
  } catch (const std::bad_alloc&) {
    refused.reason = "out of memory";
  } catch (const std::system_error& error) {
    refused.reason = error.code().message();
  }
  return refused;
}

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
    // The room first, so that a failure leaves the sequence as it was.
    faultPoint(tbkReadFault::outOfMemory);
    reserve(staged.size(), staged.chars_.size());
    appendNames(staged, 0, staged.size());
  }
  directory_ = std::move(directory);
}

namespace {

// Documents from this size on are read in pieces, one per this many bytes,
// on as many threads as there are pieces (at most kMostPieces).
constexpr size_t kPieceBytes = size_t{4} << 20;
constexpr unsigned kMostPieces = 8;

// An open file, closed on every path.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes of `fd` into `out`; returns how many it got
// before the end of the file or an error.
size_t readUpTo(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads the open file `fd` of `size` bytes whole, then in `pieces` pieces.
// Returns whether that stood in for one parser (`names` and `directory`
// then hold the result); false when the pieces could differ, or the file
// could not be read whole as it was, or the memory or the threads for the
// pieces cannot be had (it then streams through one parser, which says
// why).  The start is looked at before the rest is read: a file that is no
// sequence, or one that cannot be cut, goes to that parser at once, which
// stops at its first wrong bytes whatever the file's size.  The file goes
// into memory of its own rather than a mapping of it, which would fault
// were the file cut short meanwhile; each stretch the pieces have taken is
// handed back at once, and all of it before the names come together.
bool readInPieces(int fd, size_t size, unsigned pieces, tbkImageSequence& names,
                  std::string& directory) {
  const size_t headSize = std::min(size, kChunkSize);
  Memory text;
  {
    std::string head(headSize, '\0');
    if (readUpTo(fd, head.data(), headSize) != headSize ||
        cuttableRoot(head).empty()) {
      return false;
    }
    // One byte more than the size: a file that grew since is not whole.
    if (!text.map(size + 1)) return false;
    std::memcpy(text.data(), head.data(), headSize);
  }
  const size_t rest = size + 1 - headSize;
  if (readUpTo(fd, text.data() + headSize, rest) != rest - 1) return false;
  return tryPieces(std::string_view(text.data(), size), pieces,
                   threadsFor(pieces, pieces), names, directory, dropPages,
                   [&] { text.release(); });
}

unsigned piecesFor(size_t bytes) {
  return static_cast<unsigned>(
      std::min<size_t>(kMostPieces, bytes / kPieceBytes));
}

}  // namespace

tbkLoadStatus readSequenceText(
    std::string_view text, unsigned pieces, unsigned threads,
    tbkImageSequence& names, std::string& directory, bool* inPieces,
    const std::function<void(std::string_view)>& release) {
  if (inPieces != nullptr) *inPieces = false;
  return refusingExceptions([&] {
    tbkLoadStatus status;
    if (pieces >= 2 &&
        tryPieces(text, pieces, threads, names, directory, release, nullptr)) {
      if (inPieces != nullptr) *inPieces = true;
      status.accepted = true;
      return status;
    }
    Reader reader;
    reader.expectBytes(text.size());
    if (reader.feedText(text)) {
      names = std::move(reader.names());
      directory = reader.directory();
      status.accepted = true;
    } else {
      status.reason = reader.reason();
    }
    return status;
  });
}

int tbkInjectReadFault(tbkReadFault fault, int nth) {
  return std::max(0, faultCountdown[static_cast<int>(fault)].exchange(nth));
}

tbkLoadStatus tbkImageSequence::load(const std::string& path) {
  const tbkLoadStatus status = refusingExceptions([&] {
    tbkLoadStatus read;
    OpenFile file(path);
    if (file.fd() < 0) {
      read.reason = std::strerror(errno);
      return read;
    }
    struct stat info;
    const bool regular =
        ::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode);
    const size_t size = regular ? static_cast<size_t>(info.st_size) : 0;
    // A large file is read in pieces; anything else, and a large file whose
    // pieces cannot stand in for one parser, streams through one parser.
    const unsigned pieces = piecesFor(size);
    if (pieces >= 2) {
      tbkImageSequence staged;
      std::string directory;
      bool inPieces = false;
      try {
        inPieces = readInPieces(file.fd(), size, pieces, staged, directory);
      } catch (const std::bad_alloc&) {
        // One parser, below, needs less.
      }
      if (inPieces) {
        adopt(staged, std::move(directory));
        read.accepted = true;
        return read;
      }
      if (::lseek(file.fd(), 0, SEEK_SET) != 0) {
        read.reason = std::strerror(errno);
        return read;
      }
    }
    Reader reader;
    if (size > 0) reader.expectBytes(size);
    if (reader.feedFile(file.fd(), size)) {
      adopt(reader.names(), reader.directory());
      read.accepted = true;
    } else {
      read.reason = reader.reason();
    }
    return read;
  });
  if (!status.accepted && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    try {
      tbkLogger::logMessage(
          TBK_LOG_WARNING,
          "image sequence " + tbkPrintable(path) + " is empty");
    } catch (const std::bad_alloc&) {
      // The status still says why.
    }
  }
  return status;
}

tbkLoadStatus tbkImageSequence::loadFromString(std::string_view text) {
  return refusingExceptions([&] {
    tbkImageSequence staged;
    std::string directory;
    const unsigned pieces = piecesFor(text.size());
    tbkLoadStatus status =
        readSequenceText(text, pieces, threadsFor(pieces, pieces), staged,
                         directory, nullptr, nullptr);
    if (status.accepted) adopt(staged, std::move(directory));
    return status;
  });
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
