#include "foldFiles.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "foldRuns.h"
#include "tbkImageSequenceFormat.h"

FoldFiles::FoldFiles(const tbkImageSequence& input,
                     const std::vector<SceneRange>& ranges,
                     const FoldLabelTable& table, int foldCount,
                     const std::string& directory)
    : input_(input),
      header_(sequenceFileHeader(directory)),
      testRuns_(static_cast<size_t>(std::max(foldCount, 0))) {
  std::string problem = xmlStorageProblem(directory);
  if (!problem.empty()) {
    directoryProblem_ = unfitForXmlText("the directory", directory, problem);
  }
  const size_t n = input.size();
  size_t nameBytes = 0;
  for (size_t i = 0; i < n; ++i) nameBytes += input.nameView(i).size();
  lines_.reserve(nameBytes + n * 20);

  std::vector<uint32_t> counts(testRuns_.size(), 0);
  forEachFoldRun(
      ranges, table, foldCount, static_cast<int64_t>(n),
      [&](int64_t first, int64_t last, size_t scenes, const std::vector<int>&,
          const std::vector<int>& tests) {
        Run run{first, last, lines_.size(), 0, static_cast<uint32_t>(scenes)};
        // Images in no scene are in no file: their lines are never needed.
        for (int64_t i = first; i < last && scenes > 0; ++i) {
          std::string_view name = input.nameView(static_cast<size_t>(i));
          appendImageLine(lines_, name);
          std::string unfit = xmlStorageProblem(name);
          if (!unfit.empty()) unfit_.emplace_back(i, std::move(unfit));
        }
        run.end = lines_.size();
        const uint32_t index = static_cast<uint32_t>(runs_.size());
        runs_.push_back(run);
        for (int f : tests) ++counts[static_cast<size_t>(f)];
        for (int f : tests) {
          uint32_t& times = counts[static_cast<size_t>(f)];
          if (times == 0) continue;  // taken at its first listing
          testRuns_[static_cast<size_t>(f)].emplace_back(index, times);
          times = 0;
        }
      });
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
          std::memchr(lines_.data() + begin, '\n', run.end - begin));
      size_t end = static_cast<size_t>(feed - lines_.data()) + 1;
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
    pieces.push_back(
        iovec{const_cast<char*>(lines_.data()) + begin, end - begin});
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
    out.append(lines_, begin, end - begin);
  });
  out += sequenceFileFooter();
  return out;
}
