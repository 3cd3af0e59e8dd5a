#include "crossSplit/foldFiles.h"

#include <algorithm>

#include "folds/foldRuns.h"

namespace tobrik {

FoldFiles::FoldFiles(const tbkImageSequence& input, const Split& split,
                     const std::string& directory)
    : writer_(input, directory),
      testRuns_(static_cast<size_t>(std::max(split.folds, 0))) {
  const size_t n = input.size();
  // Every scene begins and ends at most one run: room for all of them at
  // once, rather than a chain of doublings the heap keeps holes of.
  runs_.reserve(2 * split.scenes.size() + 1);
  forEachSplitRun(split, static_cast<int64_t>(n), [&](const SplitRun& run) {
    const uint32_t index = static_cast<uint32_t>(runs_.size());
    runs_.push_back(
        Run{run.first, run.last, static_cast<uint32_t>(run.scenes.size())});
    for (const FoldUse& use : run.uses) {
      if (use.test > 0) {
        testRuns_[static_cast<size_t>(use.fold)].emplace_back(index, use.test);
      }
    }
  });
  keepLines(split.folds);
}

void FoldFiles::keepLines(int foldCount) {
  // Images in no scene are in no file, so their lines are never needed.
  std::vector<tobrik::NameRange> covered;
  for (const Run& run : runs_) {
    if (run.scenes == 0) continue;
    covered.push_back(tobrik::NameRange{static_cast<size_t>(run.first),
                                        static_cast<size_t>(run.last), 1});
  }
  writer_.keepLines(covered);
  for (const Run& run : runs_) {
    if (run.scenes == 0) continue;
    // Each covering scene puts the run's lines into one file per fold.
    totalBytes_ += writer_.linesSize(static_cast<size_t>(run.first),
                                     static_cast<size_t>(run.last)) *
                   run.scenes * static_cast<size_t>(std::max(foldCount, 0));
  }
  totalBytes_ += 2 * testRuns_.size() * writer_.frameSize();
}

std::vector<tobrik::NameRange> FoldFiles::rangesOf(int fold, bool test) const {
  const auto& tests = testRuns_[static_cast<size_t>(fold)];
  auto nextTest = tests.begin();
  std::vector<tobrik::NameRange> file;
  for (uint32_t r = 0; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    uint32_t asTest = 0;
    if (nextTest != tests.end() && nextTest->first == r) {
      asTest = nextTest->second;
      ++nextTest;
    }
    const uint32_t times = test ? asTest : run.scenes - asTest;
    if (times == 0) continue;
    const auto first = static_cast<size_t>(run.first);
    const auto last = static_cast<size_t>(run.last);
    // Neighbouring runs written once each are one range: the list stays
    // short for a training file, which holds most runs.
    if (times == 1 && !file.empty() && file.back().times == 1 &&
        file.back().last == first) {
      file.back().last = last;
    } else {
      file.push_back(tobrik::NameRange{first, last, times});
    }
  }
  return file;
}

Status FoldFiles::write(int fold, bool test, AtomicFile& file) const {
  return writer_.write(rangesOf(fold, test), file);
}

std::string FoldFiles::text(int fold, bool test) const {
  return writer_.text(rangesOf(fold, test));
}

}  // namespace tobrik
