#include "folds/foldLabels.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "tobrik/tbkLogger.h"

namespace tobrik {

void Split::addScene(int32_t start, int32_t end, std::vector<int> testFolds) {
  std::sort(testFolds.begin(), testFolds.end());
  testFolds.erase(std::unique(testFolds.begin(), testFolds.end()),
                  testFolds.end());
  scenes.push_back(Scene{start, end, std::move(testFolds)});
}

// The one place a scene meets the sequence: every walk over the images
// clips through here, so a range past either end means the same to all.
std::pair<int64_t, int64_t> Split::imagesOf(size_t s,
                                            int64_t imageCount) const {
  const Scene& scene = scenes[s];
  int64_t first = std::max<int64_t>(scene.start, 0);
  int64_t last = std::min<int64_t>(int64_t{scene.end} + 1, imageCount);
  return {first, last};
}

namespace {

// Longest token text quoted in a message; longer ones are cut.
constexpr size_t kQuotedTokenLength = 40;

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The bytes of the file, through a fill function that gives up to `size`
// bytes, 0 at the end, or -1 with errno set.
class ByteSource {
 public:
  using Fill = std::function<ssize_t(char* buffer, size_t size)>;
  explicit ByteSource(Fill fill) : fill_(std::move(fill)) {}

  // Returns the next byte without taking it, or EOF at the end or on a read
  // error (see error()).
  int peek() {
    if (next_ == end_ && !refill()) return EOF;
    return static_cast<unsigned char>(*next_);
  }
  void take() { ++next_; }
  // Returns up to `size` bytes from the current one on, as far as they are
  // already buffered (at the start of a file: as far as the first read went).
  std::string_view view(size_t size) {
    peek();
    return std::string_view(next_,
                            std::min(size, static_cast<size_t>(end_ - next_)));
  }
  // Returns the errno of a failed read, 0 when there was none.
  int error() const { return error_; }

 private:
  bool refill() {
    if (done_) return false;
    ssize_t got = fill_(buffer_, sizeof buffer_);
    if (got <= 0) {
      done_ = true;
      if (got < 0) error_ = errno != 0 ? errno : EIO;
      return false;
    }
    next_ = buffer_;
    end_ = buffer_ + got;
    return true;
  }

  Fill fill_;
  char buffer_[1 << 16];
  const char* next_ = buffer_;
  const char* end_ = buffer_;
  bool done_ = false;
  int error_ = 0;
};

// Splits the bytes into white-space separated tokens and reads them as signed
// 32-bit integers.  Reads no further than the token asked for, and no token
// past its first kQuotedTokenLength bytes.
class IntegerReader {
 public:
  enum Status { kOk, kEnd, kNotInteger, kOutOfRange, kReadError };

  explicit IntegerReader(ByteSource& source) : source_(source) {}

  Status next(int32_t& value) {
    token_.clear();
    int c = source_.peek();
    while (c != EOF && isSpace(c)) {
      source_.take();
      c = source_.peek();
    }
    if (c == EOF) return source_.error() != 0 ? kReadError : kEnd;
    // At most the quoted length is read: a longer token cannot be a 32-bit
    // integer anyway, so an endless one is refused at once.
    while (c != EOF && !isSpace(c) && token_.size() < kQuotedTokenLength) {
      token_.push_back(static_cast<char>(c));
      source_.take();
      c = source_.peek();
    }
    if (source_.error() != 0) return kReadError;
    Status status = parse(value);
    if (c != EOF && !isSpace(c)) {
      token_ += "...";
      if (status == kOk) status = kOutOfRange;  // digits beyond 40 places
    }
    return status;
  }

  // The text of the last token read, cut to a readable length.
  const std::string& token() const { return token_; }
  int readError() const { return source_.error(); }

 private:
  Status parse(int32_t& value) const {
    size_t i = 0;
    bool negative = false;
    if (token_[0] == '+' || token_[0] == '-') {
      negative = token_[0] == '-';
      i = 1;
    }
    if (i == token_.size()) return kNotInteger;
    int64_t magnitude = 0;
    bool overflow = false;
    for (; i < token_.size(); ++i) {
      char d = token_[i];
      if (d < '0' || d > '9') return kNotInteger;
      if (!overflow) {
        magnitude = magnitude * 10 + (d - '0');
        overflow = magnitude > int64_t{1} << 31;
      }
    }
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (overflow || signedValue < std::numeric_limits<int32_t>::min() ||
        signedValue > std::numeric_limits<int32_t>::max()) {
      return kOutOfRange;
    }
    value = static_cast<int32_t>(signedValue);
    return kOk;
  }

  ByteSource& source_;
  std::string token_;
};

// Returns what went wrong with the token read at `where`; a read error
// belongs to the file, not to a place in it.
std::string tokenProblem(const std::string& where, IntegerReader::Status status,
                         const IntegerReader& reader) {
  switch (status) {
    case IntegerReader::kReadError:
      return std::strerror(reader.readError());
    case IntegerReader::kEnd:
      return where + ": unexpected end of file";
    case IntegerReader::kNotInteger:
      return where + ": \"" + tbkPrintable(reader.token()) +
             "\" is not an integer";
    default:
      return where + ": \"" + tbkPrintable(reader.token()) +
             "\" is out of range (a signed 32-bit integer)";
  }
}

std::string sceneText(int64_t scene) {
  return "scene " + std::to_string(scene);
}

// Takes a UTF-8 byte-order mark off the front; fails for a UTF-16 one,
// whose text no integer reader can take.
Status skipByteOrderMark(ByteSource& source) {
  auto startsWith = [&](std::string_view mark) {
    return source.view(mark.size()) == mark;
  };
  if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) {
    return Status::failure(
        "the file is UTF-16 text; save it as plain ASCII or UTF-8");
  }
  if (startsWith("\xEF\xBB\xBF")) {
    for (int i = 0; i < 3; ++i) source.take();
  }
  return Status();
}

// Reads as readFoldLabels() does; on failure its status says where and
// what, without the file's name.
FoldLabelRead readLabels(ByteSource& source, Split& split) {
  FoldLabelRead read;
  read.status = skipByteOrderMark(source);
  if (!read.status) return read;
  IntegerReader reader(source);
  int32_t sceneCount = -1;
  int32_t foldCount = -1;
  IntegerReader::Status status = reader.next(sceneCount);
  if (status == IntegerReader::kOk) status = reader.next(foldCount);
  if (status != IntegerReader::kOk) {
    read.status = Status::failure(tokenProblem("header", status, reader));
    return read;
  }
  if (sceneCount > 0 && foldCount < 0) {
    read.status =
        Status::failure("header: fold count " + std::to_string(foldCount) +
                        " is negative while " + std::to_string(sceneCount) +
                        " scenes are declared");
    return read;
  }

  // On a malformed record the split goes back to what the caller passed.
  const size_t scenesBefore = split.scenes.size();
  auto fail = [&](std::string error) {
    split.scenes.resize(scenesBefore);
    read.sceneNumbers.clear();
    read.status = Status::failure(std::move(error));
    return read;
  };

  // Rows grow record by record: the declared count is never trusted for
  // sizing, since a file may declare far more scenes than it holds.
  // Counted in 64 bits: s + 1 must not overflow at INT32_MAX scenes.
  for (int64_t s = 1; s <= sceneCount; ++s) {
    read.scenesBegun = s;
    int32_t fields[4];
    for (int32_t& field : fields) {
      status = reader.next(field);
      if (status != IntegerReader::kOk) {
        return fail(tokenProblem(sceneText(s), status, reader));
      }
    }
    // A negative count would read as no test folds and silently make the
    // scene training data everywhere.
    if (fields[3] < 0) {
      return fail(sceneText(s) + ": test fold count " +
                  std::to_string(fields[3]) + " is negative");
    }
    std::vector<int> testFolds;
    for (int32_t t = 0; t < fields[3]; ++t) {
      int32_t fold;
      status = reader.next(fold);
      if (status != IntegerReader::kOk) {
        return fail(tokenProblem(sceneText(s), status, reader));
      }
      if (fold < 1 || fold > foldCount) {
        return fail(sceneText(s) + ": fold number " + std::to_string(fold) +
                    " is outside 1 to " + std::to_string(foldCount));
      }
      testFolds.push_back(fold - 1);
    }
    split.addScene(fields[1], fields[2], std::move(testFolds));
    read.sceneNumbers.push_back(fields[0]);
  }
  split.folds = foldCount;
  read.foldCount = foldCount;
  return read;
}

// Returns `read`, a failure named as one of reading the file `name`.
FoldLabelRead named(FoldLabelRead read, const std::string& name) {
  read.status =
      read.status.within("cannot read fold label file " + tbkPrintable(name));
  return read;
}

}  // namespace

FoldLabelRead readFoldLabels(std::istream& in, const std::string& name,
                             Split& split) {
  std::streambuf* buffer = in.rdbuf();
  ByteSource source([buffer](char* out, size_t size) -> ssize_t {
    if (buffer == nullptr) return 0;
    return static_cast<ssize_t>(
        buffer->sgetn(out, static_cast<std::streamsize>(size)));
  });
  return named(readLabels(source, split), name);
}

FoldLabelRead readFoldLabels(const std::string& path, Split& split) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FoldLabelRead read;
    read.status = Status::systemReason(errno).within("cannot open");
    return named(std::move(read), path);
  }
  ByteSource source([fd](char* out, size_t size) -> ssize_t {
    for (;;) {
      ssize_t got = ::read(fd, out, size);
      if (got >= 0 || errno != EINTR) return got;
    }
  });
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return named(readLabels(source, split), path);
}

}  // namespace tobrik
