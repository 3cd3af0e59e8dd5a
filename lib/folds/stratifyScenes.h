// Stratified grouped folds: whole scenes go to folds so that the share of
// each class in every fold comes close to its share in the whole sequence.
//
// Scenes are taken in order of how unevenly their classes are spread (the
// standard deviation of the scene's image count per class, over all classes,
// largest first; ties keep the order, which a seed shuffles first).  Each
// goes to the fold that leaves the class shares most even: for every class,
// the share of its images that each fold holds; the score is the mean over
// classes of the standard deviation of that share over the folds.  A fold
// whose score exceeds the best so far by at most one part in 100,000 wins
// when it holds fewer test images (then the lowest fold).
//
// That greedy pass is made up to 24 times: once as described, then with
// exact ties (folds that mirror each other for the scene's classes) broken
// in fixed pseudo-random orders.  After each pass, a local search moves one
// scene or swaps two (always touching the fold with the largest class-share
// deviation, the largest or the smallest fold): first to lower the largest
// deviation without widening the gap between the largest and the smallest
// fold beyond the pass's, then to narrow the gap without raising the
// deviation beyond the pass's.  Of the results, the one with the smallest
// largest deviation (then gap) whose gap is no wider than the first one's
// wins.  The passes and the search have a fixed budget of work, so a
// million images take seconds; past it, fewer passes are made and the
// search stops early.
//
// Every comparison is made in integers: the standard deviations exactly, the
// scores as sums of square roots rounded down to 2^-32, so the folds are the
// same on every platform and compiler.
//
// Thread safety: the functions touch nothing but their arguments and may be
// called from several threads at once.
#ifndef TOBRIK_FOLDS_STRATIFYSCENES_H_
#define TOBRIK_FOLDS_STRATIFYSCENES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tobrik {

// Images of one class in one scene.
struct ClassImages {
  size_t cls;     // 0 to classes-1
  size_t images;  // at least 1
};

// The classes of a scene, each listed once.
using SceneClasses = std::vector<ClassImages>;

// The most images stratifyScenes() takes: the squares of the counts must fit
// 64 bits.
constexpr uint64_t kMaxStratifiedImages = UINT32_MAX;

// The most classes x folds stratifyScenes() takes: it keeps a count for each
// (512 MiB of them).
constexpr uint64_t kMaxStratifiedCells = uint64_t{1} << 27;

// Returns the fold (0 to folds-1) of each scene under the rule above.  Fails
// (returns an empty vector) when folds < 1, the images add up to more than
// kMaxStratifiedImages, or classes x folds exceeds kMaxStratifiedCells.
std::vector<int> stratifyScenes(const std::vector<SceneClasses>& scenes,
                                size_t classes, int folds,
                                std::optional<uint64_t> seed);

// Returns, for each fold, the largest difference over the classes between a
// class's share of the fold's test images and its share of all images, in
// tenths of a percentage point, rounded half up (0 for a fold without
// images).  Never fails.
std::vector<uint64_t> largestShareDeviations(
    const std::vector<SceneClasses>& scenes, size_t classes,
    const std::vector<int>& foldOf, int folds);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_STRATIFYSCENES_H_
