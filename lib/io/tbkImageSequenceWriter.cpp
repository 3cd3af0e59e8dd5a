// The image sequence writer: the file's lines, with only the bytes escaped
// that would otherwise be lost or break the XML, written whole or not at all
// through an AtomicFile; and tbkImageSequence::write(), toXml() and
// storageProblem() as its case of one stretch of names.
//
// The bytes of a file reach the system as a list of pieces: kept lines are
// pointed at where they lie, lines formatted on the way are gathered into a
// buffer of the call's own, so that several threads may write at once, each
// its own file, from one writer.
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/atomicFile.h"
#include "base/parallel.h"
#include "io/sequenceWriter.h"
#include "io/xmlText.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// What the lines formatted on the way are gathered in before they are
// written, and how many pieces one gathered write takes at most.
constexpr size_t kBufferSize = 1 << 20;
constexpr size_t kMostPieces = 256;
// Below this many kept names one thread formats faster than starting
// several.
constexpr size_t kNamesForThreads = 100000;
constexpr unsigned kMostFormatters = 8;

constexpr std::string_view kFooter = "</ImageSequence>\n";

// The outputs emit() writes to.  keep() takes bytes that stay where they are
// until the output is done (kept lines, the header, literals, the source's
// names); copy() takes bytes that may not.

// Appends to a string: the in-memory form of the file.
class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void keep(const char* data, size_t size) { out_.append(data, size); }
  void copy(const char* data, size_t size) { out_.append(data, size); }

 private:
  std::string& out_;
};

// Puts the bytes at a pointer; the room was measured before.
class PointerOut {
 public:
  explicit PointerOut(char* out) : out_(out) {}
  void keep(const char* data, size_t size) { copy(data, size); }
  void copy(const char* data, size_t size) {
    std::memcpy(out_, data, size);
    out_ += size;
  }
  char* end() const { return out_; }

 private:
  char* out_;
};

// Only counts the bytes.
class SizeOut {
 public:
  void keep(const char*, size_t size) { size_ += size; }
  void copy(const char*, size_t size) { size_ += size; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

// Writes to an AtomicFile in gathered writes: kept bytes as pieces of their
// own (neighbours joined into one), copied bytes through a buffer, taken
// only when there are any.
class FileOut {
 public:
  explicit FileOut(AtomicFile& file) : file_(file) {
    pieces_.reserve(kMostPieces);
  }
  void keep(const char* data, size_t size) {
    if (size == 0) return;
    if (!pieces_.empty() && end(pieces_.back()) == data) {
      pieces_.back().iov_len += size;
      return;
    }
    if (pieces_.size() == kMostPieces) flush();
    pieces_.push_back(iovec{const_cast<char*>(data), size});
  }
  void copy(const char* data, size_t size) {
    if (size > kBufferSize - used_) {
      flush();
      if (size > kBufferSize) {
        file_.write(data, size);
        return;
      }
    }
    if (!buffer_) buffer_.reset(new char[kBufferSize]);
    char* at = buffer_.get() + used_;
    // A full list is written before the bytes go in, never after: the
    // buffer is free again once the list is written.
    if (pieces_.size() == kMostPieces && end(pieces_.back()) != at) {
      flush();
      at = buffer_.get();
    }
    std::memcpy(at, data, size);
    used_ += size;
    keep(at, size);
  }
  // Writes what is gathered; the buffer is free again afterwards.
  void flush() {
    if (!pieces_.empty()) {
      file_.writePieces(pieces_.data(), static_cast<int>(pieces_.size()));
    }
    pieces_.clear();
    used_ = 0;
  }

 private:
  static const char* end(const iovec& piece) {
    return static_cast<const char*>(piece.iov_base) + piece.iov_len;
  }
  AtomicFile& file_;
  std::vector<iovec> pieces_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

template <typename Out>
void keepLiteral(Out& out, std::string_view text) {
  out.keep(text.data(), text.size());
}

// Hands the escaped runs of a name to an output as copies: as pieces of
// their own they would be a few bytes each.
template <typename Out>
class AppendingSink {
 public:
  explicit AppendingSink(Out& out) : out_(out) {}
  void append(const char* data, size_t size) { out_.copy(data, size); }

 private:
  Out& out_;
};

template <typename Out>
void formatImageLine(Out& out, std::string_view name) {
  static constexpr std::string_view kOpen = "  <Image name=\"";
  static constexpr std::string_view kClose = "\"/>\n";
  out.copy(kOpen.data(), kOpen.size());
  AppendingSink<Out> sink(out);
  appendEscaped(sink, name);
  out.copy(kClose.data(), kClose.size());
}

std::string formatHeader(std::string_view directory) {
  std::string header;
  StringOut out(header);
  if (directory.empty()) {
    keepLiteral(out, "<ImageSequence\n");
  } else {
    keepLiteral(out, "<ImageSequence\n  dir=\"");
    AppendingSink<StringOut> sink(out);
    appendEscaped(sink, directory);
    keepLiteral(out, "\"\n");
  }
  keepLiteral(out, "  version=\"1.0\">\n");
  return header;
}

}  // namespace

SequenceWriter::SequenceWriter(const tbkImageSequence& source,
                               std::string_view directory)
    : source_(source), header_(formatHeader(directory)) {
  const Status storable = xmlStorable(directory);
  if (!storable) {
    directoryProblem_ = Status::failure(
        unfitForXmlText("the directory", directory, storable.message()));
  }
}

void SequenceWriter::keepLines(const std::vector<NameRange>& ranges) {
  // The names are cut into chunks of the name index; each chunk is
  // measured, then formatted into its own part of lines_, on its own
  // thread.
  const size_t n = source_.size();
  const unsigned threads =
      n < kNamesForThreads ? 1 : threadsFor(n, kMostFormatters);
  const size_t step = std::max<size_t>(1, (n + threads - 1) / threads);
  // The names of a range within one chunk, from `first` to the end of the
  // range or of the chunk.
  struct Piece {
    size_t first;
    size_t begin;  // in lines_
    size_t span;
  };
  std::vector<Piece> pieces;
  std::vector<size_t> chunkStarts;  // first piece of each chunk
  spans_.clear();
  for (const NameRange& range : ranges) {
    const size_t last = std::min(range.last, n);
    if (range.first >= last) continue;
    spans_.push_back(Span{range.first, last, 0, 0});
    for (size_t at = range.first; at < last;) {
      const size_t chunk = at / step;
      const size_t end = std::min(last, (chunk + 1) * step);
      while (chunkStarts.size() <= chunk) chunkStarts.push_back(pieces.size());
      pieces.push_back(Piece{at, 0, spans_.size() - 1});
      at = end;
    }
  }
  const size_t chunks = chunkStarts.size();
  chunkStarts.push_back(pieces.size());
  // Calls visit(piece, last name + 1) for the pieces of one chunk.
  auto eachPiece = [&](size_t chunk, auto&& visit) {
    const size_t chunkEnd = (chunk + 1) * step;
    for (size_t p = chunkStarts[chunk]; p < chunkStarts[chunk + 1]; ++p) {
      visit(pieces[p], std::min(spans_[pieces[p].span].last, chunkEnd));
    }
  };

  // Each piece's size first, in place of its start.
  forEachOnThreads(chunks, threads, [&](size_t chunk) {
    eachPiece(chunk, [&](Piece& piece, size_t last) {
      SizeOut size;
      for (size_t i = piece.first; i < last; ++i) {
        formatImageLine(size, source_.nameView(i));
      }
      piece.begin = size.size();
    });
  });
  size_t offset = 0;
  for (size_t p = 0; p < pieces.size(); ++p) {
    Span& span = spans_[pieces[p].span];
    if (p == 0 || pieces[p - 1].span != pieces[p].span) span.begin = offset;
    const size_t size = pieces[p].begin;
    pieces[p].begin = offset;
    offset += size;
    span.end = offset;
  }

  lines_.reset(new char[offset]);
  std::vector<std::vector<std::pair<size_t, std::string>>> unfit(chunks);
  forEachOnThreads(chunks, threads, [&](size_t chunk) {
    eachPiece(chunk, [&](Piece& piece, size_t last) {
      PointerOut out(lines_.get() + piece.begin);
      for (size_t i = piece.first; i < last; ++i) {
        std::string_view name = source_.nameView(i);
        formatImageLine(out, name);
        if (Status storable = xmlStorable(name); !storable) {
          unfit[chunk].emplace_back(i, storable.message());
        }
      }
    });
  });
  unfit_.clear();
  for (auto& found : unfit) {
    for (auto& u : found) unfit_.push_back(std::move(u));
  }
}

const SequenceWriter::Span* SequenceWriter::spanOf(size_t index,
                                                   const Span* hint) const {
  const Span* low = spans_.data();
  const Span* high = low + spans_.size();
  // A file's next stretch most often begins where its last one ended.
  if (hint != nullptr) {
    if (index >= hint->first && index < hint->last) return hint;
    const Span* next = hint + 1;
    if (next != high && index == next->first) return next;
    // Else a file's stretches still come in order, most often a few spans
    // on (a training file passes over the runs of its fold's test scenes
    // only), so the span is looked for after the hint in doubling steps
    // first: a search over all spans would cost every gap in a file many
    // far reads.  Every span before `low` begins at or before `index`.
    if (index >= hint->first) {
      low = next;
      size_t step = 1;
      while (step <= static_cast<size_t>(high - low) &&
             low[step - 1].first <= index) {
        low += step;
        step *= 2;
      }
      high = low + std::min(step, static_cast<size_t>(high - low));
    }
  }
  const Span* after = std::upper_bound(
      low, high, index,
      [](size_t i, const Span& span) { return i < span.first; });
  if (after == spans_.data()) return nullptr;
  const Span& span = *(after - 1);
  return index < span.last ? &span : nullptr;
}

size_t SequenceWriter::nextKept(size_t index) const {
  auto after = std::upper_bound(
      spans_.begin(), spans_.end(), index,
      [](size_t i, const Span& span) { return i < span.first; });
  return after == spans_.end() ? source_.size() : after->first;
}

size_t SequenceWriter::lineOffset(const Span& span, size_t index) const {
  if (index == span.first) return span.begin;
  if (index == span.last) return span.end;
  // Lines end in the only raw line feed they hold.
  size_t at = span.begin;
  for (size_t i = span.first; i < index; ++i) {
    const char* feed = static_cast<const char*>(
        std::memchr(lines_.get() + at, '\n', span.end - at));
    at = static_cast<size_t>(feed - lines_.get()) + 1;
  }
  return at;
}

template <typename Out>
void SequenceWriter::emit(const std::vector<NameRange>& ranges,
                          Out& out) const {
  out.keep(header_.data(), header_.size());
  const Span* hint = nullptr;
  for (const NameRange& range : ranges) {
    const size_t last = std::min(range.last, source_.size());
    if (range.times == 0) continue;
    for (size_t at = range.first; at < last;) {
      const Span* span = spanOf(at, hint);
      if (span == nullptr) {
        const size_t stop = std::min(last, nextKept(at));
        for (; at < stop; ++at) {
          const std::string_view name = source_.nameView(at);
          for (uint32_t t = 0; t < range.times; ++t) {
            formatImageLine(out, name);
          }
        }
        continue;
      }
      hint = span;
      const size_t stop = std::min(last, span->last);
      const size_t begin = lineOffset(*span, at);
      const size_t end = lineOffset(*span, stop);
      if (range.times == 1) {
        out.keep(lines_.get() + begin, end - begin);
      } else {
        // Each line `times` times in a row.
        for (size_t line = begin; line < end;) {
          const char* feed = static_cast<const char*>(
              std::memchr(lines_.get() + line, '\n', end - line));
          const size_t next = static_cast<size_t>(feed - lines_.get()) + 1;
          for (uint32_t t = 0; t < range.times; ++t) {
            out.keep(lines_.get() + line, next - line);
          }
          line = next;
        }
      }
      at = stop;
    }
  }
  keepLiteral(out, kFooter);
}

size_t SequenceWriter::linesSize(size_t first, size_t last) const {
  SizeOut size;
  emit({NameRange{first, last, 1}}, size);
  return size.size() - frameSize();
}

size_t SequenceWriter::frameSize() const {
  return header_.size() + kFooter.size();
}

Status SequenceWriter::storable(const std::vector<NameRange>& ranges) const {
  if (!directoryProblem_) return directoryProblem_;
  size_t namesSoFar = 0;
  const Span* hint = nullptr;
  for (const NameRange& range : ranges) {
    const size_t last = std::min(range.last, source_.size());
    if (range.times == 0 || range.first >= last) continue;
    for (size_t at = range.first; at < last;) {
      size_t unfitAt = last;
      std::string problem;
      size_t stop;
      if (const Span* span = spanOf(at, hint)) {
        hint = span;
        stop = std::min(last, span->last);
        if (unfit_.empty()) {
          at = stop;
          continue;
        }
        auto unfit =
            std::lower_bound(unfit_.begin(), unfit_.end(), at,
                             [](const std::pair<size_t, std::string>& u,
                                size_t i) { return u.first < i; });
        if (unfit != unfit_.end() && unfit->first < stop) {
          unfitAt = unfit->first;
          problem = unfit->second;
        }
      } else {
        stop = std::min(last, nextKept(at));
        for (size_t i = at; i < stop && problem.empty(); ++i) {
          problem = xmlStorable(source_.nameView(i)).message();
          if (!problem.empty()) unfitAt = i;
        }
      }
      if (!problem.empty()) {
        const size_t index = namesSoFar + (unfitAt - range.first) * range.times;
        return Status::failure(unfitForXmlText("name " + std::to_string(index),
                                               source_.nameView(unfitAt),
                                               problem));
      }
      at = stop;
    }
    namesSoFar += (last - range.first) * range.times;
  }
  return Status();
}

namespace {

constexpr std::string_view kCannotWrite = "cannot write image sequence";

Status refusal(const std::string& path, const Status& refused) {
  return refused.within(std::string(kCannotWrite) + " " + tbkPrintable(path));
}

}  // namespace

Status SequenceWriter::write(const std::vector<NameRange>& ranges,
                             AtomicFile& file) const {
  const Status fits = storable(ranges);
  if (!fits) return refusal(file.target(), fits);
  FileOut out(file);
  emit(ranges, out);
  out.flush();
  file.close();
  return file.status(kCannotWrite);
}

Status SequenceWriter::write(const std::vector<NameRange>& ranges,
                             const std::string& path) const {
  const Status fits = storable(ranges);
  if (!fits) return refusal(path, fits);
  AtomicFile file;
  if (file.open(path)) {
    FileOut out(file);
    emit(ranges, out);
    out.flush();
    file.commit();
  }
  return file.status(kCannotWrite);
}

std::string SequenceWriter::text(const std::vector<NameRange>& ranges) const {
  std::string out;
  StringOut sink(out);
  emit(ranges, sink);
  return out;
}

}  // namespace tobrik

std::string tbkImageSequence::toXml() const {
  return tobrik::SequenceWriter(*this, directory_)
      .text({tobrik::NameRange{0, size(), 1}});
}

std::string tbkImageSequence::storageProblem() const {
  return tobrik::SequenceWriter(*this, directory_)
      .storable({tobrik::NameRange{0, size(), 1}})
      .message();
}

bool tbkImageSequence::write(const std::string& path) const {
  const tobrik::Status written =
      tobrik::SequenceWriter(*this, directory_)
          .write({tobrik::NameRange{0, size(), 1}}, path);
  if (written) return true;
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, written.message());
  }
  return false;
}
