// The join of units (scenes) by their duplicate images under a size limit,
// so that folds keep duplicates apart and stay balanced.
//
// Units are joined into groups, which go to folds whole.  Exact groups
// (images of equal pixels) are joined first: they are the same picture, a
// worse leak than any near pair, so they have a limit of their own, at
// least the near pairs' (the most one fold may hold, as makeFoldLabels sets
// it).
// An exact group of more images than that is joined whole (and reported);
// the others follow by their lowest image, each member's unit joining the
// lowest's group while the joined group stays within the exact limit.  Near
// pairs follow in order of increasing distance, ties by their images' indices,
// so that a run is reproducible; a near pair joins its two groups only when the
// joined group stays within the near limit.  The near pairs and exact copies
// left between two groups are the kept leaks: a split that keeps every group in
// one fold leaks exactly those, and nothing else.  Without a limit (one at
// least the number of images) the groups are those of joining everything, as a
// plain union-find over all pairs gives them.
//
// Thread safety: a plain function over values; any thread may call it.
#ifndef TOBRIK_FOLDS_DUPLICATEJOIN_H_
#define TOBRIK_FOLDS_DUPLICATEJOIN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/status.h"

namespace tobrik {

// Two images whose difference hashes lie `distance` bits apart.
struct NearImagePair {
  size_t first, second;  // image indices
  int distance;
  bool operator==(const NearImagePair& o) const {
    return first == o.first && second == o.second && distance == o.distance;
  }
};

// What joinDuplicates() takes: every image's unit, the images of each exact
// group (two or more each), the near pairs (each pair once, either way
// round), the most images a group may hold through near pairs and the most
// it may hold through exact groups (a lower one counts as the near limit).
struct DuplicateJoinInput {
  std::vector<size_t> unitOf;  // per image: 0 to units-1
  size_t units = 0;
  std::vector<std::vector<size_t>> exactGroups;
  std::vector<NearImagePair> nearPairs;
  size_t maxGroupImages = SIZE_MAX;
  size_t maxExactImages = SIZE_MAX;
};

// A join that merged two groups, as an image pair: for an exact group, its
// lowest image and another member in another unit (distance 0).
struct GroupJoin {
  size_t first = 0, second = 0;  // first < second
  int distance = 0;
};

struct JoinedGroups {
  std::vector<size_t> groupOf;      // per unit; groups by their first unit
  std::vector<size_t> groupImages;  // per group
  std::vector<size_t> groupUnits;   // per group
  // Per group: the join, lowest by (first, second), between two of its
  // units; none for a group of one unit.
  std::vector<std::optional<GroupJoin>> firstJoin;
  // Groups of more images than either limit (an exact group joined whole
  // made them so), ascending.
  std::vector<size_t> overLimit;
  // The near pairs between two groups, first < second, by (first, second).
  std::vector<NearImagePair> keptLeaks;
  // The exact groups (positions in the input) whose images the exact limit
  // left in more than one group, ascending.
  std::vector<size_t> splitExact;
};

// Returns the groups of `input`'s units under the rule above in `joined`.
// Fails (leaving `joined` empty) when an image index is out of range, a unit
// is not below `units`, an exact group holds fewer than two images or a near
// pair joins an image to itself.
Status joinDuplicates(const DuplicateJoinInput& input, JoinedGroups& joined);

// Returns the largest group share for `folds` folds when none is given:
// half of one fold's share, so that the groups leave every fold room to
// come close to its own share.
double defaultMaxGroupShare(int folds);

// Returns the most images a group may hold for `share` (a fraction, 0 to 1)
// of `images` images: the share rounded down, at least 1.
size_t groupImageLimit(double share, size_t images);

// Returns the most images a group may hold through exact groups, for
// `folds` folds of `images` images whose near limit is `nearLimit`: the
// most a fold may hold within 2 points of its share (images x (1/folds +
// 2/100), rounded down, at least 1), or the near limit when that is larger.
size_t exactGroupImageLimit(size_t nearLimit, int folds, size_t images);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_DUPLICATEJOIN_H_
