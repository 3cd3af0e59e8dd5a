// Scenes joined by their duplicate images: scenes that hold exact or near
// duplicates of each other's images become one group, so that a split which
// keeps every group in one fold leaks no duplicate between test and training
// data.  Plain functions over values; any thread may call them.
#ifndef TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_
#define TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imageFingerprint.h"
#include "sceneKeys.h"
#include "status.h"
#include "tbkImageSequence.h"

namespace tobrik {

struct DuplicateGroups {
  std::vector<size_t> groupOf;  // per scene; groups by their first scene
  size_t groups = 0;
  size_t joinedScenes = 0;  // scenes in groups of more than one scene
  size_t joinedGroups = 0;  // groups of more than one scene
  // The group of most scenes (ties: most images, then the first), with the
  // first pair (by index) that joined two of its scenes when it has several.
  size_t largest = 0;
  size_t largestScenes = 0, largestImages = 0;
  size_t pairFirst = 0, pairSecond = 0;
  int pairDistance = 0;
  size_t blank = 0, undecodable = 0;  // images that joined nothing
};

// Returns the groups of the `sceneSizes.size()` scenes, image i being in
// scene sceneOf[i] and having the fingerprint prints[i]: two scenes are one
// group when images of theirs have equal pixels or difference hashes at most
// `maxDistance` bits apart (0 to 64), or both are in one group with a third
// (a union-find over the pairs).  Blank and undecodable images join nothing.
// The pairs are searched on `threads` threads; the result does not depend on
// them.
DuplicateGroups groupScenesByDuplicates(
    const std::vector<ImageFingerprint>& prints,
    const std::vector<size_t>& sceneOf, const std::vector<size_t>& sceneSizes,
    int maxDistance, unsigned threads);

// Returns "at most <D> bits apart", how near the joined duplicates are.
std::string joinDistanceText(int maxDistance);

// Returns, when the largest group joins several scenes, "largest group: <n>
// scenes, <m> images, first joined by <image> and <image> (<d> bits
// apart)" with the images' names from `names`; else the empty text.
std::string largestGroupText(const DuplicateGroups& groups,
                             const tbkImageSequence& names);

// Returns success with `groups` the duplicate groups of the scenes of `keys`
// (which holds sceneOfImage), image i having the fingerprint prints[i], and
// `foldOf` the fold of each scene: its group's, the groups balanced over
// `folds` folds as balanceScenes() balances scenes (with `seed`).  Fails
// when the groups are fewer than the folds.
Status joinDuplicateScenes(const tbkImageSequence& names,
                           const std::vector<ImageFingerprint>& prints,
                           const SceneKeys& keys, int folds, int maxDistance,
                           std::optional<uint64_t> seed, unsigned threads,
                           DuplicateGroups& groups, std::vector<int>& foldOf);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_
