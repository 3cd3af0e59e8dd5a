#include "folds/foldRuns.h"

#include <algorithm>
#include <set>

namespace tobrik {

namespace {

struct Event {
  int64_t image;  // where the scene starts covering, or stops
  int scene;
  bool operator<(const Event& other) const { return image < other.image; }
};

}  // namespace

void forEachSplitRun(const Split& split, int64_t imageCount,
                     const SplitRunVisitor& visit) {
  std::vector<Event> starts, stops;
  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const auto [first, last] = split.imagesOf(s, imageCount);
    if (first >= last) continue;  // covers no image of this sequence
    starts.push_back(Event{first, static_cast<int>(s)});
    stops.push_back(Event{last, static_cast<int>(s)});
  }
  std::sort(starts.begin(), starts.end());
  std::sort(stops.begin(), stops.end());

  // The test counts per fold follow the scenes as they start and stop
  // covering, so a run costs its folds, never its scenes x folds: a few
  // scenes over many folds would otherwise list billions of folds.
  const int folds = std::max(split.folds, 0);
  std::vector<uint32_t> tests(static_cast<size_t>(folds), 0);
  auto count = [&](int scene, bool entering) {
    for (int f : split.scenes[static_cast<size_t>(scene)].testFolds) {
      if (f < 0 || f >= folds) continue;
      uint32_t& test = tests[static_cast<size_t>(f)];
      test = entering ? test + 1 : test - 1;
    }
  };
  std::set<int> covering;  // by file position
  std::vector<FoldUse> uses;
  const std::vector<FoldUse> none;
  size_t nextStart = 0, nextStop = 0;
  for (int64_t first = 0; first < imageCount;) {
    while (nextStop < stops.size() && stops[nextStop].image <= first) {
      covering.erase(stops[nextStop].scene);
      count(stops[nextStop++].scene, false);
    }
    while (nextStart < starts.size() && starts[nextStart].image <= first) {
      covering.insert(starts[nextStart].scene);
      count(starts[nextStart++].scene, true);
    }
    int64_t last = imageCount;
    if (nextStart < starts.size()) {
      last = std::min(last, starts[nextStart].image);
    }
    if (nextStop < stops.size()) {
      last = std::min(last, stops[nextStop].image);
    }
    const uint32_t scenes = static_cast<uint32_t>(covering.size());
    // The uses are filled in place, field by field: a FoldUse made on the
    // stack and copied in is stored and loaded back in parts of different
    // widths, which the processor cannot forward, at every fold of every
    // run.
    uses.resize(scenes > 0 ? static_cast<size_t>(folds) : 0);
    for (size_t f = 0; f < uses.size(); ++f) {
      const uint32_t test = tests[f];
      uses[f].fold = static_cast<int>(f);
      uses[f].train = scenes - test;
      uses[f].test = test;
    }
    visit(SplitRun{first, last, covering, scenes > 0 ? uses : none});
    first = last;
  }
}

std::vector<RunRoles> runRoles(const Split& split, int64_t imageCount) {
  std::vector<RunRoles> runs;
  forEachSplitRun(split, imageCount, [&](const SplitRun& covered) {
    RunRoles run{covered.first,
                 static_cast<uint32_t>(covered.scenes.size()),
                 covered.scenes.empty() ? -1 : *covered.scenes.begin(),
                 {}};
    for (const FoldUse& use : covered.uses) {
      if (use.test > 0) run.tests.emplace_back(use.fold, use.test);
    }
    runs.push_back(std::move(run));
  });
  return runs;
}

}  // namespace tobrik
