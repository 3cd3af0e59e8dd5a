/*
 * Deals whole scenes out to folds and turns the result into a split or label text. makeSceneFolds
 * is the full chain: the plan is checked before the names are searched for keys, the fold count is
 * settled against the scenes found, and then scenes are assigned and counted. The steps after
 * foldCountOf index by scene and fold unchecked, so they need the same keys and the count it
 * accepted. Both outputs go run by run, so a scene with scattered images gives several records
 * sharing one fold.
 */
#include "folds/sceneFolds.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <numeric>
#include <queue>
#include <random>
#include <utility>

#include "folds/stratifyScenes.h"

namespace tobrik {

namespace {

// A uniform integer in [0, bound) from the generator's exact output
// sequence, by rejection: the standard distributions may differ between
// libraries, this does not.
uint64_t uniformBelow(std::mt19937_64& random, uint64_t bound) {
  // The limit is a multiple of bound, so each remainder comes from equally many accepted draws. If
  // the largest draw were 9 and bound 4, the limit would be 8: 8 and 9 are drawn again. bound must
  // not be 0; the shuffle passes at least 2.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t draw = random();
    if (draw < limit) return draw % bound;
  }
}

// Refused here, since a label file that crossSplit and foldReport cannot
// read is no result.
std::string tooManyFolds() {
  return "crossSplit and foldReport take at most " +
         std::to_string(kMaxFoldCount) + " folds";
}

size_t imagesOf(const SceneKeys& keys) {
  return std::accumulate(keys.sizes.begin(), keys.sizes.end(), size_t{0});
}

}  // namespace

std::vector<size_t> shuffledScenes(size_t count, std::optional<uint64_t> seed) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  if (seed) {
    std::mt19937_64 random(*seed);
    for (size_t i = order.size(); i > 1; --i) {
      std::swap(order[i - 1], order[uniformBelow(random, i)]);
    }
  }
  return order;
}

std::vector<int> balanceScenes(const std::vector<size_t>& sizes, int folds,
                               std::optional<uint64_t> seed) {
  std::vector<size_t> order = shuffledScenes(sizes.size(), seed);
  // Stability keeps the shuffled order among scenes of equal size, which is all the seed changes
  // here, and makes ties come out the same with every library.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  // (test images so far, fold): the smallest on top, ties the lowest fold.
  using Load = std::pair<size_t, int>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
  for (int k = 0; k < folds; ++k) loads.push({0, k});
  std::vector<int> foldOf(sizes.size(), 0);
  // Sizes 5, 4, 3, 3 over 2 folds go to folds 0, 1, 1, 0, giving 8 and 7 images. With any scene to
  // place, folds must be at least 1, or top() would read an empty queue.
  for (size_t scene : order) {
    Load load = loads.top();
    loads.pop();
    foldOf[scene] = load.second;
    loads.push({load.first + sizes[scene], load.second});
  }
  return foldOf;
}

std::string foldsText(int64_t folds) {
  return std::to_string(folds) + (folds == 1 ? " fold" : " folds");
}

Status checkFoldPlan(const FoldPlan& plan) {
  const Status compiled = checkKeyPatterns(plan.keys);
  if (!compiled) return compiled;
  if (!plan.leaveOneOut && plan.folds < 2) {
    return Status::failure("cannot make " + foldsText(plan.folds) +
                           ": at least 2 are needed");
  }
  if (!plan.leaveOneOut && plan.folds > kMaxFoldCount) {
    return Status::failure("cannot make " + foldsText(plan.folds) + ": " +
                           tooManyFolds());
  }
  return Status();
}

Status foldCountOf(const FoldPlan& plan, const SceneKeys& keys, int& folds) {
  const size_t scenes = keys.sizes.size();
  // Written even when a check below fails. The clamp keeps the cast in range for scene counts that
  // the next check refuses.
  folds = plan.leaveOneOut
              ? static_cast<int>(std::min<size_t>(scenes, INT32_MAX))
              : plan.folds;
  if (plan.leaveOneOut && scenes > static_cast<size_t>(kMaxFoldCount)) {
    return Status::failure(
        "cannot make " + std::to_string(scenes) +
        " folds: -leaveOneOut makes one fold per scene, and " + tooManyFolds());
  }
  // After checkFoldPlan, folds is below 2 only for leave-one-out with 0 or 1 scenes; the message
  // then speaks of 2 folds, the fewest that work.
  if (scenes < static_cast<size_t>(folds) || folds < 2) {
    return Status::failure("cannot make " + foldsText(std::max(folds, 2)) +
                           ": the image sequence holds only " +
                           std::to_string(scenes) +
                           (scenes == 1 ? " scene" : " scenes") +
                           " (one fold needs at least one scene)");
  }
  if (plan.keys.classKey) {
    const size_t images = imagesOf(keys);
    if (images > kMaxStratifiedImages) {
      return Status::failure("cannot stratify " + std::to_string(images) +
                             " images: -stratifyKey takes at most " +
                             std::to_string(kMaxStratifiedImages));
    }
    // Dividing avoids an overflow in classes x folds and decides the same: with a limit of 10 and
    // 3 folds the quotient is 3, so 4 classes (12 cells) are refused.
    if (keys.classes > kMaxStratifiedCells / static_cast<size_t>(folds)) {
      return Status::failure(
          "cannot stratify " + std::to_string(keys.classes) + " classes over " +
          foldsText(folds) + ": -stratifyKey takes at most " +
          std::to_string(kMaxStratifiedCells) + " classes x folds");
    }
  }
  return Status();
}

std::vector<int> assignScenes(const FoldPlan& plan, const SceneKeys& keys,
                              int folds) {
  // The class key takes precedence: with leaveOneOut also set, scenes are still stratified, over
  // as many folds as there are scenes.
  if (plan.keys.classKey) {
    return stratifyScenes(keys.classesOfScene, keys.classes, folds, plan.seed);
  }
  if (plan.leaveOneOut) {
    std::vector<int> foldOf(keys.sizes.size());
    std::iota(foldOf.begin(), foldOf.end(), 0);
    return foldOf;
  }
  return balanceScenes(keys.sizes, folds, plan.seed);
}

SceneFolds describeFolds(const SceneKeys& keys, int folds,
                         std::vector<int> foldOf) {
  SceneFolds made;
  made.folds = folds;
  made.foldOf = std::move(foldOf);
  made.testImages.assign(static_cast<size_t>(folds), 0);
  made.testScenes.assign(static_cast<size_t>(folds), 0);
  for (size_t s = 0; s < keys.sizes.size(); ++s) {
    made.testImages[static_cast<size_t>(made.foldOf[s])] += keys.sizes[s];
    ++made.testScenes[static_cast<size_t>(made.foldOf[s])];
  }
  if (!keys.classesOfScene.empty()) {
    made.deviations = largestShareDeviations(keys.classesOfScene, keys.classes,
                                             made.foldOf, folds);
  }
  return made;
}

Status makeSceneFolds(const tbkImageSequence& names, const FoldPlan& plan,
                      SceneKeys& keys, SceneFolds& made) {
  Status status = checkFoldPlan(plan);
  if (!status) return status;
  // Passing false leaves sceneOfImage empty; sizes, runs and class counts are enough to make
  // folds.
  status = findSceneKeys(names, plan.keys, false, keys);
  if (!status) return status;
  int folds = 0;
  status = foldCountOf(plan, keys, folds);
  if (!status) return status;
  made = describeFolds(keys, folds, assignScenes(plan, keys, folds));
  return Status();
}

Split splitOf(const SceneKeys& keys, const SceneFolds& made) {
  Split split;
  split.folds = made.folds;
  split.scenes.reserve(keys.runs.size());
  for (const SceneRun& run : keys.runs) {
    split.addScene(static_cast<int32_t>(run.first),
                   static_cast<int32_t>(run.last), {made.foldOf[run.scene]});
  }
  return split;
}

std::string foldLabelText(const SceneKeys& keys, const SceneFolds& made) {
  std::string text = std::to_string(keys.runs.size()) + " " +
                     std::to_string(made.folds) + "\n";
  text.reserve(keys.runs.size() * 32);
  char line[96];
  for (const SceneRun& r : keys.runs) {
    // The literal 1 is the test fold count, as each scene is tested in one fold. Scene 0 with
    // images 0 to 9 in fold 2 gives 1 0 9 1 3.
    const int length =
        std::snprintf(line, sizeof line, "%zu %zu %zu 1 %d\n", r.scene + 1,
                      r.first, r.last, made.foldOf[r.scene] + 1);
    text.append(line, static_cast<size_t>(length));
  }
  return text;
}

}  // namespace tobrik
