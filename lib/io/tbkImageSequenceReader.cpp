// The image sequence reader: the expat parse of one document, its handlers,
// and load() and loadFromString() on top of it.
//
// The reader streams the file through expat and collects the directory and
// names into a staging sequence; only a document that expat accepts to its
// end reaches the caller's sequence, since expat reports elements before it
// finds a later error.  A file of some megabytes is read into memory and
// parsed in pieces on several threads instead (tbkImageSequencePieces.cpp),
// whenever that gives what one parser gives.
//
// Each parse has a state of its own; only the fault countdowns are shared,
// and they are atomic, so that any number of threads may read at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/parallel.h"
#include "io/sequencePieces.h"
#include "io/sequenceReader.h"
#include "io/sequenceText.h"
#include "io/xmlText.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// Returns the value of the first attribute called `name`, or null.
const char* findAttribute(const XML_Char** attributes, const char* name) {
  for (; attributes[0] != nullptr; attributes += 2) {
    if (equalsIgnoreAsciiCase(attributes[0], name)) return attributes[1];
  }
  return nullptr;
}

// The faults a test can have the reader meet (injectReadFault): the
// countdown of each kind, 0 when none is armed.
std::atomic<int> faultCountdown[2];

}  // namespace

bool faultDue(ReadFault kind) {
  std::atomic<int>& countdown = faultCountdown[static_cast<int>(kind)];
  return countdown.load(std::memory_order_relaxed) > 0 &&
         countdown.fetch_sub(1) == 1;
}

void faultPoint(ReadFault kind) {
  if (!faultDue(kind)) return;
  if (kind == ReadFault::outOfMemory) throw std::bad_alloc();
  throw std::system_error(EAGAIN, std::generic_category(),
                          "cannot start a thread");
}

namespace {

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
      faultPoint(ReadFault::outOfMemory);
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

}  // namespace

Reader::Reader() : parser_(XML_ParserCreate(nullptr)) {
  state_.parser = parser_;
  if (parser_ == nullptr) return;
  XML_SetUserData(parser_, &state_);
  XML_SetElementHandler(parser_, onStartElement, onEndElement);
  XML_SetNotStandaloneHandler(parser_, onNotStandalone);
  XML_SetEntityDeclHandler(parser_, onEntityDeclaration);
}

namespace {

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

}  // namespace

}  // namespace tobrik

using namespace tobrik;

void tbkImageSequence::adopt(tbkImageSequence& staged, std::string directory) {
  if (ends_.empty()) {
    // The common case, and free: take the staged buffers whole.
    chars_.swap(staged.chars_);
    ends_.swap(staged.ends_);
  } else {
    // The room first, so that a failure leaves the sequence as it was.
    faultPoint(ReadFault::outOfMemory);
    reserve(staged.size(), staged.chars_.size());
    appendNames(staged, 0, staged.size());
  }
  directory_ = std::move(directory);
}

namespace tobrik {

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

int injectReadFault(ReadFault fault, int nth) {
  return std::max(0, faultCountdown[static_cast<int>(fault)].exchange(nth));
}

}  // namespace tobrik

tbkLoadStatus tbkImageSequence::loadQuietly(const std::string& path) {
  return refusingExceptions([&] {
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
}

tbkLoadStatus tbkImageSequence::load(const std::string& path) {
  const tbkLoadStatus status = loadQuietly(path);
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
