#include "duplicateLeaks.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "foldAudit.h"
#include "foldRuns.h"
#include "nearPairs.h"

namespace {

constexpr size_t kUndecodableNamed = 5;

// In which folds the images of a run are test and training data: a run is
// training data in fold k when one of its covering scenes is not test data
// there, test data when one is.
struct RunFolds {
  int64_t first;
  uint32_t scenes;
  std::vector<std::pair<int, uint32_t>> tests;  // (fold, scenes), by fold

  uint32_t testScenes(int fold) const {
    auto at = std::lower_bound(
        tests.begin(), tests.end(), fold,
        [](const std::pair<int, uint32_t>& t, int f) { return t.first < f; });
    return at != tests.end() && at->first == fold ? at->second : 0;
  }
  bool isTraining(int fold) const { return scenes > testScenes(fold); }
};

std::vector<RunFolds> runFolds(const std::vector<SceneRange>& ranges,
                               const FoldLabelTable& table, int foldCount,
                               int64_t images) {
  std::vector<RunFolds> runs;
  forEachFoldRun(ranges, table, foldCount, images,
                 [&](int64_t first, int64_t, size_t scenes,
                     const std::vector<int>&, const std::vector<int>& test) {
                   RunFolds run{first, static_cast<uint32_t>(scenes), {}};
                   std::vector<int> sorted(test);
                   std::sort(sorted.begin(), sorted.end());
                   for (int f : sorted) {
                     if (!run.tests.empty() && run.tests.back().first == f) {
                       ++run.tests.back().second;
                     } else {
                       run.tests.emplace_back(f, 1);
                     }
                   }
                   runs.push_back(std::move(run));
                 });
  return runs;
}

// What one thread gathers: per fold and kind, the count and the first pairs.
struct Gathered {
  explicit Gathered(size_t folds) : exact(folds), near(folds) {}
  std::vector<DuplicateLeaks> exact, near;
};

void keepFirst(DuplicateLeaks& leaks, const DuplicatePair& pair) {
  ++leaks.count;
  std::vector<DuplicatePair>& first = leaks.first;
  if (first.size() == kFirstPairs && !(pair < first.back())) return;
  first.insert(std::upper_bound(first.begin(), first.end(), pair), pair);
  if (first.size() > kFirstPairs) first.pop_back();
}

void merge(DuplicateLeaks& into, const DuplicateLeaks& from) {
  into.count += from.count;
  into.first.insert(into.first.end(), from.first.begin(), from.first.end());
  std::sort(into.first.begin(), into.first.end());
  if (into.first.size() > kFirstPairs) into.first.resize(kFirstPairs);
}

std::string pairText(const DuplicatePair& pair, const tbkImageSequence& input) {
  return "test " +
         auditImageText(pair.testIndex, input.nameView(pair.testIndex)) +
         ", training " +
         auditImageText(pair.trainIndex, input.nameView(pair.trainIndex)) +
         ", " + auditCount(static_cast<size_t>(pair.distance), "bit", "bits") +
         " apart";
}

}  // namespace

DuplicateReport findDuplicateLeaks(const tbkImageSequence& input,
                                   const std::vector<ImageFingerprint>& prints,
                                   const std::vector<SceneRange>& ranges,
                                   const FoldLabelTable& table, int foldCount,
                                   int maxDistance, unsigned threads,
                                   const MapColumns& columns) {
  const size_t n = input.size();
  const size_t folds = static_cast<size_t>(std::max(foldCount, 0));
  DuplicateReport report;
  report.maxDistance = maxDistance;
  report.perFold.resize(folds);
  std::vector<uint64_t> hashes(n);
  std::vector<bool> usable(n);
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = prints[i].difference;
    usable[i] = prints[i].decoded;
    if (!prints[i].decoded) report.undecodable.push_back(i);
  }

  const std::vector<RunFolds> runs =
      runFolds(ranges, table, foldCount, static_cast<int64_t>(n));
  auto runOf = [&](size_t image) -> const RunFolds& {
    auto after = std::upper_bound(
        runs.begin(), runs.end(), static_cast<int64_t>(image),
        [](int64_t i, const RunFolds& run) { return i < run.first; });
    return *(after - 1);
  };
  // Marks are set from every thread; each is only ever set.
  const size_t cells = folds * static_cast<size_t>(columns.count());
  std::unique_ptr<std::atomic<bool>[]> marks(new std::atomic<bool>[cells]);
  for (size_t c = 0; c < cells; ++c) marks[c].store(false);

  threads = std::max(1u, threads);
  std::vector<Gathered> gathered(threads, Gathered(folds));
  forEachNearPair(
      hashes, usable, maxDistance, threads,
      [&](unsigned thread, uint32_t a, uint32_t b, int distance) {
        if (input.nameView(a) == input.nameView(b)) return;
        const RunFolds& ra = runOf(a);
        const RunFolds& rb = runOf(b);
        const bool exact = prints[a].exact == prints[b].exact;
        Gathered& into = gathered[thread];
        auto leak = [&](int fold, size_t test, size_t train) {
          DuplicateLeaks& kind = exact ? into.exact[static_cast<size_t>(fold)]
                                       : into.near[static_cast<size_t>(fold)];
          keepFirst(kind, DuplicatePair{test, train, distance});
          const auto span = columns.columnsOf(static_cast<int64_t>(test),
                                              static_cast<int64_t>(test) + 1);
          for (int c = span.first; c < span.second; ++c) {
            marks[static_cast<size_t>(fold) *
                      static_cast<size_t>(columns.count()) +
                  static_cast<size_t>(c)]
                .store(true, std::memory_order_relaxed);
          }
        };
        // The lower index stands as the test image where both ways hold.
        for (const auto& [fold, scenes] : ra.tests) {
          if (rb.isTraining(fold)) leak(fold, a, b);
        }
        for (const auto& [fold, scenes] : rb.tests) {
          if (ra.isTraining(fold) &&
              !(ra.testScenes(fold) > 0 && rb.isTraining(fold))) {
            leak(fold, b, a);
          }
        }
      });

  for (size_t f = 0; f < folds; ++f) {
    FoldDuplicates& fold = report.perFold[f];
    for (const Gathered& g : gathered) {
      merge(fold.exact, g.exact[f]);
      merge(fold.near, g.near[f]);
    }
    fold.markedColumns.resize(static_cast<size_t>(columns.count()));
    for (size_t c = 0; c < fold.markedColumns.size(); ++c) {
      fold.markedColumns[c] = marks[f * fold.markedColumns.size() + c].load();
    }
  }
  return report;
}

std::vector<std::string> duplicateLines(const DuplicateReport& report,
                                        const tbkImageSequence& input) {
  std::vector<std::string> lines;
  if (!report.undecodable.empty()) {
    std::string named;
    for (size_t k = 0; k < report.undecodable.size() && k < kUndecodableNamed;
         ++k) {
      const size_t i = report.undecodable[k];
      named += (k == 0 ? "" : "; ") + auditImageText(i, input.nameView(i));
    }
    if (report.undecodable.size() > kUndecodableNamed) named += "; ...";
    lines.push_back(
        "duplicate search: " +
        auditCount(report.undecodable.size(), "image cannot", "images cannot") +
        " be decoded and " + (report.undecodable.size() == 1 ? "is" : "are") +
        " left out (" + named + ")");
  }
  for (size_t f = 0; f < report.perFold.size(); ++f) {
    const FoldDuplicates& fold = report.perFold[f];
    if (fold.exact.count == 0 && fold.near.count == 0) continue;
    DuplicatePair first =
        !fold.exact.first.empty() ? fold.exact.first[0] : fold.near.first[0];
    if (!fold.exact.first.empty() && !fold.near.first.empty() &&
        fold.near.first[0] < first) {
      first = fold.near.first[0];
    }
    lines.push_back(
        "fold audit: " + auditFoldText(static_cast<int>(f)) + ": " +
        std::to_string(fold.exact.count) + " exact and " +
        std::to_string(fold.near.count) +
        " near duplicate pairs of a test and a training image, at most " +
        auditCount(static_cast<size_t>(report.maxDistance), "bit", "bits") +
        " apart (first: " + pairText(first, input) + ")");
  }
  return lines;
}
