#include "foldRuns.h"

#include <algorithm>
#include <set>

namespace {

struct Event {
  int64_t image;  // where the scene starts covering, or stops
  int scene;
  bool operator<(const Event& other) const { return image < other.image; }
};

}  // namespace

void forEachCoveringRun(const Split& split, int64_t imageCount,
                        const CoveringRunVisitor& visit) {
  // The covering scenes are kept in a set ordered by file position, so the
  // fold lists come out as the per-image scan makes them.
  std::vector<Event> starts, stops;
  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const auto [first, last] = split.imagesOf(s, imageCount);
    if (first >= last) continue;  // covers no image of this sequence
    starts.push_back(Event{first, static_cast<int>(s)});
    stops.push_back(Event{last, static_cast<int>(s)});
  }
  std::sort(starts.begin(), starts.end());
  std::sort(stops.begin(), stops.end());

  std::set<int> covering;
  size_t nextStart = 0, nextStop = 0;
  for (int64_t first = 0; first < imageCount;) {
    while (nextStop < stops.size() && stops[nextStop].image <= first) {
      covering.erase(stops[nextStop++].scene);
    }
    while (nextStart < starts.size() && starts[nextStart].image <= first) {
      covering.insert(starts[nextStart++].scene);
    }
    int64_t last = imageCount;
    if (nextStart < starts.size()) {
      last = std::min(last, starts[nextStart].image);
    }
    if (nextStop < stops.size()) {
      last = std::min(last, stops[nextStop].image);
    }
    visit(first, last, covering);
    first = last;
  }
}

void forEachFoldRun(const Split& split, int64_t imageCount,
                    const FoldRunVisitor& visit) {
  const int foldCount = split.folds;
  std::vector<int> trainFolds, testFolds;
  forEachCoveringRun(
      split, imageCount,
      [&](int64_t first, int64_t last, const std::set<int>& covering) {
        trainFolds.clear();
        testFolds.clear();
        for (int scene : covering) {
          appendSceneFolds(split.scenes[static_cast<size_t>(scene)].testFolds,
                           foldCount, trainFolds, testFolds);
        }
        visit(first, last, covering.size(), trainFolds, testFolds);
      });
}

// The test folds are ascending, so one walk over 0..foldCount-1 splits them
// from the training folds.
void appendSceneFolds(const std::vector<int>& tests, int foldCount,
                      std::vector<int>& trainFolds,
                      std::vector<int>& testFolds) {
  size_t next = 0;
  for (int fold = 0; fold < foldCount; ++fold) {
    if (next < tests.size() && tests[next] == fold) {
      testFolds.push_back(fold);
      ++next;
    } else {
      trainFolds.push_back(fold);
    }
  }
}
