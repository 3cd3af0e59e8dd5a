// Scenes joined by their duplicate images: scenes that hold exact or near
// duplicates of each other's images become one group, so that a split which
// keeps every group in one fold leaks no duplicate between test and training
// data but the near pairs a size limit left between groups (duplicateJoin.h).
// Plain functions over values; any thread may call them.
#ifndef TOBRIK_APPS_MAKEFOLDLABELS_DUPLICATEGROUPS_H_
#define TOBRIK_APPS_MAKEFOLDLABELS_DUPLICATEGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "duplicateJoin.h"
#include "imageFingerprint.h"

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
  std::vector<size_t> groupImages;    // per group
  std::vector<size_t> overLimit;      // groups made too large by exact ones
  // The near pairs left between groups, by their exact groups' first
  // images, and each image's copies: a kept pair stands for every pair of
  // the images of its two exact groups.
  std::vector<NearImagePair> keptLeaks;
  std::vector<std::vector<uint32_t>> exactGroups;  // ascending, two or more
  std::vector<uint32_t> exactGroupOf;  // per image; UINT32_MAX: no copies
};

// Returns the image pairs that `groups.keptLeaks` stand for.
uint64_t keptImagePairs(const DuplicateGroups& groups);

// Calls `visit(first, second, distance)` for each image pair that
// `groups.keptLeaks` stand for, first < second, in that order.
void forEachKeptImagePair(
    const DuplicateGroups& groups,
    const std::function<void(size_t, size_t, int)>& visit);

// Returns the groups of the `sceneSizes.size()` scenes, image i being in
// scene sceneOf[i] and having the fingerprint prints[i]: two scenes are one
// group when images of theirs have equal pixels or difference hashes at most
// `maxDistance` bits apart (0 to 64), or both are in one group with a third
// (a union-find over the pairs), as long as no group grows past
// `maxGroupImages` through a near pair (joinDuplicates()).  Blank and
// undecodable images join nothing.  The pairs are searched on `threads`
// threads; the result does not depend on them.
DuplicateGroups groupScenesByDuplicates(
    const std::vector<ImageFingerprint>& prints,
    const std::vector<size_t>& sceneOf, const std::vector<size_t>& sceneSizes,
    int maxDistance, unsigned threads, size_t maxGroupImages = SIZE_MAX);

}  // namespace tobrik

#endif  // TOBRIK_APPS_MAKEFOLDLABELS_DUPLICATEGROUPS_H_
