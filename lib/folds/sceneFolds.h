// Scene folds: every image is test data in exactly one fold and all images
// of a scene share their fold.
//
// Scenes (sceneKeys.h) go to folds largest first, each to the fold with the
// fewest test images so far (grouped k-fold), so no fold holds more test
// images than another by more than the largest scene.  With a class key,
// scenes go to folds by their classes instead (stratifyScenes.h); with
// leave-one-out, every scene is a fold of its own.  Scenes that must share
// a fold for other reasons (duplicate images, duplicateGroups.h) are joined
// into groups first, and the groups go to folds as scenes do.
//
// Thread safety: plain functions of their arguments; threads may call them
// at once.
#ifndef TOBRIK_FOLDS_SCENEFOLDS_H_
#define TOBRIK_FOLDS_SCENEFOLDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "folds/foldLabels.h"
#include "folds/sceneKeys.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// How folds are made.
struct FoldPlan {
  int folds = 5;                 // at least 2; ignored with leaveOneOut
  std::optional<uint64_t> seed;  // shuffles the scenes before balancing
  bool leaveOneOut = false;      // a fold per scene
  KeyPatterns keys;              // the scene key and, to stratify, the class
};

// The folds made, with what they hold.
struct SceneFolds {
  int folds = 0;
  std::vector<int> foldOf;  // per scene, 0 to folds-1
  // Per fold: its test images and test scenes, and with classes the largest
  // class-share deviation (largestShareDeviations()).
  std::vector<size_t> testImages, testScenes;
  std::vector<uint64_t> deviations;
};

// Returns 0 to count-1 in order, or shuffled when `seed` is given (by
// Fisher-Yates on std::mt19937_64's own output, the same everywhere).
std::vector<size_t> shuffledScenes(size_t count, std::optional<uint64_t> seed);

// Returns the fold (0 to folds-1) of each scene, whose image counts are
// `sizes` (in order of first appearance): scenes largest first (ties: first
// appearance, after the shuffle when `seed` is given), each to the fold with
// the fewest test images so far (ties: the lowest fold).  The shuffle draws
// from std::mt19937_64 only, so a seed gives the same folds everywhere.
std::vector<int> balanceScenes(const std::vector<size_t>& sizes, int folds,
                               std::optional<uint64_t> seed);

// Returns "1 fold" or "<folds> folds".
std::string foldsText(int64_t folds);

// Returns success, or why `plan` cannot make folds whatever the images: an
// expression that does not compile, fewer than 2 folds or more than
// kMaxFoldCount (what the tools that read label files take).
Status checkFoldPlan(const FoldPlan& plan);

// Returns success with `folds` the number of folds `plan` makes of `keys`,
// or why it cannot: more scenes than kMaxFoldCount with leave-one-out, fewer
// scenes than folds, or with classes more images or classes x folds than
// stratifyScenes() takes.
Status foldCountOf(const FoldPlan& plan, const SceneKeys& keys, int& folds);

// Returns the fold of each scene of `keys` under `plan` (leave-one-out,
// stratified or grouped k-fold), `folds` from foldCountOf().  Never fails.
std::vector<int> assignScenes(const FoldPlan& plan, const SceneKeys& keys,
                              int folds);

// Returns the folds `foldOf` (per scene) with their per-fold counts.
SceneFolds describeFolds(const SceneKeys& keys, int folds,
                         std::vector<int> foldOf);

// Returns success with `keys` and `made` filled, or the failure of
// checkFoldPlan(), findSceneKeys() or foldCountOf(): the whole of making
// folds of `names` under `plan`.
Status makeSceneFolds(const tbkImageSequence& names, const FoldPlan& plan,
                      SceneKeys& keys, SceneFolds& made);

// Returns the split of the folds: a scene per run of `keys`, test data in
// its scene's fold.
Split splitOf(const SceneKeys& keys, const SceneFolds& made);

// Returns the fold label file of the folds (foldLabels.h): a record per run,
// numbered by its scene from 1.
std::string foldLabelText(const SceneKeys& keys, const SceneFolds& made);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_SCENEFOLDS_H_
