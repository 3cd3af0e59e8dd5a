// The parallel read of a large image sequence document: looking at its
// start (the prolog), finding where to cut it, parsing the pieces on
// several threads and joining their names.
//
// The text is cut before start tags; each piece is parsed by a parser of its
// own, wrapped in the root element's tags, and the names come together in
// order.  A cut that falls inside a comment, a CDATA section or a nested
// element leaves a piece that is not well-formed, so any piece that fails sends
// the whole text back to one serial parse, which then gives exactly its own
// result and error. Documents whose meaning can reach across pieces (a DOCTYPE,
// with its entities and default attributes; an encoding other than UTF-8) are
// never cut.
//
// Every call works on its own text, memory and readers: several threads may
// each read their own document at once.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "base/parallel.h"
#include "io/sequencePieces.h"
#include "io/sequenceReader.h"
#include "io/xmlText.h"

namespace tobrik {

namespace {

// Documents from this size on are read in pieces, one per this many bytes,
// on as many threads as there are pieces (at most kMostPieces).
constexpr size_t kPieceBytes = size_t{4} << 20;
constexpr unsigned kMostPieces = 8;
// How much of the text a piece hands back at a time once expat has taken
// it: dropping pages stops every other thread of the process to forget
// them, so a piece gathers several of its parts first, holding at most this
// much more of the text.
constexpr size_t kReleaseBytes = size_t{256} << 10;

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
    if (faultDue(ReadFault::outOfMemory)) return false;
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
  std::vector<std::unique_ptr<Reader>> readers(count);
  std::vector<char> accepted(count, 0);
  faultPoint(ReadFault::threadStart);
  forEachOnThreads(count, threads, [&](size_t k) {
    readers[k] = std::make_unique<Reader>();
    std::string_view piece = text.substr(cuts[k], cuts[k + 1] - cuts[k]);
    // The parts of the piece that expat has taken, not yet released: they
    // follow one another in the text.
    const char* takenBegin = piece.data();
    size_t takenSize = 0;
    auto releaseTaken = [&] {
      if (takenSize > 0) release(std::string_view(takenBegin, takenSize));
      takenBegin += takenSize;
      takenSize = 0;
    };
    std::function<void(std::string_view)> taken;
    if (release) {
      taken = [&](std::string_view part) {
        if (part.data() < piece.data() ||
            part.data() >= piece.data() + piece.size()) {
          return;  // the root's tags around the piece
        }
        takenSize += part.size();
        if (takenSize >= kReleaseBytes) releaseTaken();
      };
    }
    Reader& reader = *readers[k];
    reader.collectInto(&slabs[k]);
    if (k == 0) {
      accepted[k] = reader.feedPieces({piece, close}, taken);
    } else if (k + 1 == count) {
      accepted[k] = reader.feedPieces({open, piece}, taken);
    } else {
      accepted[k] = reader.feedPieces({open, piece, close}, taken);
    }
    if (release) releaseTaken();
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

}  // namespace

// A failure to get memory or threads for the pieces is a false: the caller
// then reads through one parser.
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

// The start is looked at before the rest is read: a file that is no
// sequence, or one that cannot be cut, goes to one parser at once, which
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

}  // namespace tobrik
