// Scenes joined by their duplicate images: scenes that hold exact or near
// duplicates of each other's images become one group, so that a split which
// keeps every group in one fold leaks no duplicate between test and training
// data but the near pairs a size limit left between groups, the kept leaks
// (duplicateJoin.h).  Plain functions over values; any thread may call them.
#ifndef TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_
#define TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "duplicates/exactGroups.h"
#include "duplicates/imageFingerprint.h"
#include "folds/duplicateJoin.h"
#include "folds/sceneKeys.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

struct DuplicateGroups {
  std::vector<size_t> groupOf;  // per scene; groups by their first scene
  size_t groups = 0;
  size_t joinedScenes = 0;  // scenes in groups of more than one scene
  size_t joinedGroups = 0;  // groups of more than one scene
  // The group of most images (ties: most scenes, then the first), with the
  // first pair (by index) that joined two of its scenes when it has several.
  size_t largest = 0;
  size_t largestScenes = 0, largestImages = 0;
  size_t pairFirst = 0, pairSecond = 0;
  int pairDistance = 0;
  size_t blank = 0, undecodable = 0;  // images that joined nothing
  size_t images = 0;                  // in all
  size_t limit = SIZE_MAX;            // the most images near pairs join
  size_t exactLimit = SIZE_MAX;       // the most images exact copies join
  std::vector<size_t> groupImages;    // per group
  std::vector<size_t> groupScenes;    // per group
  // Groups of more images than both limits, which an exact group of more
  // copies (joined whole) or a scene of its own made so, ascending.
  std::vector<size_t> overLimit;
  // The near pairs that leak between groups, by the first images of their
  // exact groups: a kept pair stands for every pair of the images of its
  // two exact groups that lie in different groups (forEachKeptImagePair()).
  std::vector<NearImagePair> keptLeaks;
  ExactGroups exact;
  std::vector<uint32_t> exactGroupOf;  // per image; UINT32_MAX: in none
  // The exact groups (in `exact`) whose images the exact limit left in
  // several groups, ascending: their pairs across groups are kept leaks at
  // distance 0.
  std::vector<size_t> splitExact;
  std::vector<size_t> sceneOfImage;  // per image
};

// Returns success with `groups` the groups of the `sceneSizes.size()`
// scenes, image i being in
// scene sceneOf[i] and having the fingerprint prints[i]: two scenes are one
// group when images of theirs have equal pixels or difference hashes at most
// `maxDistance` bits apart (0 to 64; in any orientation when the prints
// hold oriented hashes, see orientedPairs.h), or both are in one group with
// a third, as joinDuplicates() joins them under `maxGroupImages` (no limit:
// every pair joins, a union-find over all of them).  Blank and undecodable
// images join nothing.  The pairs are searched on `threads` threads; the result
// does not depend on them.  Fails, `groups` empty, as forEachNearPair()
// does: for a `maxDistance` outside 0 to 64 or 2^32 - 1 images or more.
Status groupScenesByDuplicates(const std::vector<ImageFingerprint>& prints,
                               const std::vector<size_t>& sceneOf,
                               const std::vector<size_t>& sceneSizes,
                               int maxDistance, unsigned threads,
                               DuplicateGroups& groups,
                               size_t maxGroupImages = SIZE_MAX);

// Returns the image pairs in different groups that `groups.keptLeaks` and
// `groups.splitExact` stand for: the kept leaks.
uint64_t keptImagePairs(const DuplicateGroups& groups);

// Returns the kept leaks of `groups` that are exact copies (of a split
// exact group).
uint64_t keptExactPairs(const DuplicateGroups& groups);

// Calls `visit(first, second, distance)` for each kept leak of `groups`
// (an exact copy at distance 0), first < second, in that order.
void forEachKeptImagePair(
    const DuplicateGroups& groups,
    const std::function<void(size_t, size_t, int)>& visit);

// Returns the groups that kept leaks reach.
size_t keptLeakGroups(const DuplicateGroups& groups);

// Returns "at most <D> bits apart", how near the joined duplicates are.
std::string joinDistanceText(int maxDistance);

// Returns "largest group: <n> scenes, <m> images, <p>% of all (limit: <l>
// images)", the limit followed by ", <e> for exact copies" when theirs is
// larger, and, when it joins several scenes, ", first joined by <image>
// and <image> (<d> bits apart)", with the images' names from `names`.
std::string largestGroupText(const DuplicateGroups& groups,
                             const tbkImageSequence& names);

// Returns success with `groups` the duplicate groups of the scenes of `keys`
// (which holds sceneOfImage), image i having the fingerprint prints[i],
// near pairs joining no group beyond `maxGroupShare` of all images (1: no
// limit; none: the largest limit, from defaultMaxGroupShare() of `folds`
// down by steps of 0.7, under which the groups balanced as scenes are give
// every fold a test share within 2 points of 1/folds, tried only when the
// first left pairs apart and misses; the first when none does), and `foldOf`
// the fold of each scene: its group's, the groups balanced over `folds` folds
// as balanceScenes() balances scenes (with `seed`), or with classes in `keys`
// as stratifyScenes() does, the groups' classes being those of their
// scenes.  Fails when the groups are fewer than the folds, the share is not
// above 0 and at most 1, or the search fails as groupScenesByDuplicates()'s.
Status joinDuplicateScenes(const tbkImageSequence& names,
                           const std::vector<ImageFingerprint>& prints,
                           const SceneKeys& keys, int folds, int maxDistance,
                           std::optional<uint64_t> seed, unsigned threads,
                           DuplicateGroups& groups, std::vector<int>& foldOf,
                           std::optional<double> maxGroupShare = std::nullopt);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_DUPLICATEGROUPS_H_
