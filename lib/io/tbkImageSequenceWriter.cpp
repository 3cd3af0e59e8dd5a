// The image sequence writer: the file's lines, formatted into a large buffer
// with only the bytes escaped that would otherwise be lost or break the XML,
// and written whole or not at all through an AtomicFile.
//
// Each call formats into buffers of its own: several threads may write (and
// format) at once, each its own file.
#include <cstring>
#include <memory>
#include <string>

#include "atomicFile.h"
#include "tbkImageSequence.h"
#include "tbkImageSequenceFormat.h"
#include "tbkLogger.h"
#include "xmlText.h"

namespace {

using tobrik::appendEscaped;

// What the file's bytes are gathered in before they are written.
constexpr size_t kChunkSize = 1 << 20;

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

template <typename Sink>
void formatImageLine(Sink& sink, std::string_view name) {
  appendLiteral(sink, "  <Image name=\"");
  appendEscaped(sink, name);
  appendLiteral(sink, "\"/>\n");
}

template <typename Sink>
void formatHeader(std::string_view directory, Sink& sink) {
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
void formatSequence(const tbkImageSequence& sequence, Sink& sink) {
  formatHeader(sequence.getDirectory(), sink);
  for (size_t i = 0, n = sequence.size(); i < n; ++i) {
    formatImageLine(sink, sequence.nameView(i));
  }
  appendLiteral(sink, "</ImageSequence>\n");
}

}  // namespace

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
