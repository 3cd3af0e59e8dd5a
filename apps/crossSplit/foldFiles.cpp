#include "foldFiles.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "foldRuns.h"
#include "parallel.h"
#include "tbkImageSequenceFormat.h"

namespace {

// Below this many images one thread formats faster than starting several.
constexpr size_t kImagesForThreads = 100000;
constexpr unsigned kMostFormatters = 8;

}  // namespace

FoldFiles::FoldFiles(const tbkImageSequence& input, const Split& split,
                     const std::string& directory)
    : input_(input),
      header_(sequenceFileHeader(directory)),
      testRuns_(static_cast<size_t>(std::max(split.folds, 0))) {
  std::string problem = xmlStorageProblem(directory);
  if (!problem.empty()) {
    directoryProblem_ = unfitForXmlText("the directory", directory, problem);
  }
  const size_t n = input.size();
  // Every scene begins and ends at most one run: room for all of them at
  // once, rather than a chain of doublings the heap keeps holes of.
  runs_.reserve(2 * split.scenes.size() + 1);
  forEachSplitRun(split, static_cast<int64_t>(n), [&](const SplitRun& run) {
    const uint32_t index = static_cast<uint32_t>(runs_.size());
    runs_.push_back(Run{run.first, run.last, 0, 0,
                        static_cast<uint32_t>(run.scenes.size())});
    for (const FoldUse& use : run.uses) {
      if (use.test > 0) {
        testRuns_[static_cast<size_t>(use.fold)].emplace_back(index, use.test);
      }
    }
  });
  formatLines(split.folds);
}

void FoldFiles::formatLines(int foldCount) {
  // The images of covered runs (those in no scene are in no file, so their
  // lines are never needed), cut into chunks of the image index; each chunk
  // is measured, then formatted into its own part of lines_, on its own
  // thread.
  const size_t n = input_.size();
  const unsigned threads =
      n < kImagesForThreads ? 1 : threadsFor(n, kMostFormatters);
  const size_t step = std::max<size_t>(1, (n + threads - 1) / threads);
  // The images of a run within one chunk, from `first` to the end of the
  // run or of the chunk.
  struct Piece {
    size_t first;
    size_t begin;  // in lines_
    uint32_t run;
  };
  std::vector<Piece> pieces;
  std::vector<size_t> chunkStarts;  // first piece of each chunk
  for (uint32_t r = 0; r < runs_.size(); ++r) {
    if (runs_[r].scenes == 0) continue;
    for (size_t at = static_cast<size_t>(runs_[r].first),
                last = static_cast<size_t>(runs_[r].last);
         at < last;) {
      const size_t chunk = at / step;
      const size_t end = std::min(last, (chunk + 1) * step);
      while (chunkStarts.size() <= chunk) chunkStarts.push_back(pieces.size());
      pieces.push_back(Piece{at, 0, r});
      at = end;
    }
  }
  const size_t chunks = chunkStarts.size();
  chunkStarts.push_back(pieces.size());
  // Calls visit(piece, last image + 1) for the pieces of one chunk.
  auto eachPiece = [&](size_t chunk, auto&& visit) {
    const size_t chunkEnd = (chunk + 1) * step;
    for (size_t p = chunkStarts[chunk]; p < chunkStarts[chunk + 1]; ++p) {
      const auto runEnd = static_cast<size_t>(runs_[pieces[p].run].last);
      visit(pieces[p], std::min(runEnd, chunkEnd));
    }
  };

  // Each piece's size first, in place of its start.
  forEachOnThreads(chunks, threads, [&](size_t chunk) {
    eachPiece(chunk, [&](Piece& piece, size_t last) {
      for (size_t i = piece.first; i < last; ++i) {
        piece.begin += imageLineSize(input_.nameView(i));
      }
    });
  });
  size_t offset = 0;
  for (size_t p = 0; p < pieces.size(); ++p) {
    Run& run = runs_[pieces[p].run];
    if (p == 0 || pieces[p - 1].run != pieces[p].run) run.begin = offset;
    const size_t size = pieces[p].begin;
    pieces[p].begin = offset;
    offset += size;
    run.end = offset;
  }
  for (Run& run : runs_) {
    // Each covering scene puts the run's lines into one file per fold.
    totalBytes_ += (run.end - run.begin) * run.scenes *
                   static_cast<size_t>(std::max(foldCount, 0));
  }
  totalBytes_ +=
      2 * testRuns_.size() * (header_.size() + sequenceFileFooter().size());

  lines_.reset(new char[offset]);
  std::vector<std::vector<std::pair<size_t, std::string>>> unfit(chunks);
  forEachOnThreads(chunks, threads, [&](size_t chunk) {
    eachPiece(chunk, [&](Piece& piece, size_t last) {
      char* out = lines_.get() + piece.begin;
      for (size_t i = piece.first; i < last; ++i) {
        std::string_view name = input_.nameView(i);
        out = putImageLine(out, name);
        std::string problem = xmlStorageProblem(name);
        if (!problem.empty()) unfit[chunk].emplace_back(i, std::move(problem));
      }
    });
  });
  for (auto& found : unfit) {
    for (auto& u : found) unfit_.push_back(std::move(u));
  }
}

template <typename Emit>
std::string FoldFiles::forEachRange(int fold, bool test, Emit&& emit) const {
  const auto& tests = testRuns_[static_cast<size_t>(fold)];
  auto nextTest = tests.begin();
  size_t namesSoFar = 0;
  // Neighbouring runs written once each are one range of lines_.
  size_t pendingBegin = 0, pendingEnd = 0;
  auto flushPending = [&] {
    if (pendingEnd > pendingBegin) emit(pendingBegin, pendingEnd);
    pendingBegin = pendingEnd = 0;
  };
  for (uint32_t r = 0; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    uint32_t asTest = 0;
    if (nextTest != tests.end() && nextTest->first == r) {
      asTest = nextTest->second;
      ++nextTest;
    }
    const uint32_t times = test ? asTest : run.scenes - asTest;
    if (times == 0) continue;
    auto unfit = std::lower_bound(unfit_.begin(), unfit_.end(),
                                  static_cast<size_t>(run.first),
                                  [](const std::pair<size_t, std::string>& u,
                                     size_t i) { return u.first < i; });
    if (unfit != unfit_.end() && unfit->first < static_cast<size_t>(run.last)) {
      size_t index =
          namesSoFar + (unfit->first - static_cast<size_t>(run.first)) * times;
      return unfitForXmlText("name " + std::to_string(index),
                             input_.nameView(unfit->first), unfit->second);
    }
    namesSoFar += static_cast<size_t>(run.last - run.first) * times;
    if (times == 1) {
      if (pendingEnd != run.begin) flushPending();
      if (pendingEnd == 0) pendingBegin = run.begin;
      pendingEnd = run.end;
      continue;
    }
    // Each line `times` times in a row, as that many covering scenes put
    // the image there.  Lines end in the only raw line feed they hold.
    flushPending();
    for (size_t begin = run.begin; begin < run.end;) {
      const char* feed = static_cast<const char*>(
          std::memchr(lines_.get() + begin, '\n', run.end - begin));
      size_t end = static_cast<size_t>(feed - lines_.get()) + 1;
      for (uint32_t t = 0; t < times; ++t) emit(begin, end);
      begin = end;
    }
  }
  flushPending();
  return {};
}

std::string FoldFiles::write(int fold, bool test, AtomicFile& file) const {
  if (!directoryProblem_.empty()) return directoryProblem_;
  constexpr size_t kBatch = 256;
  std::vector<iovec> pieces;
  pieces.reserve(kBatch + 1);
  pieces.push_back(iovec{const_cast<char*>(header_.data()), header_.size()});
  std::string problem = forEachRange(fold, test, [&](size_t begin, size_t end) {
    pieces.push_back(iovec{lines_.get() + begin, end - begin});
    if (pieces.size() >= kBatch) {
      file.writePieces(pieces.data(), static_cast<int>(pieces.size()));
      pieces.clear();
    }
  });
  if (!problem.empty()) return problem;
  std::string_view footer = sequenceFileFooter();
  pieces.push_back(iovec{const_cast<char*>(footer.data()), footer.size()});
  if (!file.writePieces(pieces.data(), static_cast<int>(pieces.size())) ||
      !file.close()) {
    return std::strerror(file.error());
  }
  return {};
}

std::string FoldFiles::text(int fold, bool test) const {
  std::string out = header_;
  forEachRange(fold, test, [&](size_t begin, size_t end) {
    out.append(lines_.get() + begin, end - begin);
  });
  out += sequenceFileFooter();
  return out;
}
