// Duplicate leaks: test images of a fold whose picture is also among that
// fold's training images, under another name.
//
// From the images' fingerprints, the near pair search finds every pair of
// images whose difference hashes lie within D bits; a pair leaks in fold k
// when one image is test data and the other training data in k.  A pair
// with equal exact fingerprints (equal pixels) is an exact duplicate and
// counts only as that; the others are near duplicates.  Images that carry
// the same name are the name audit's business and are left out.  Blank
// images (every pixel one value: black frames, wholly transparent icons)
// are alike without being copies, and would swamp the pairs that matter:
// they take part in no pair and are counted on their own.  What an image is
// in a fold comes from the run sweep's uses (foldRuns.h).
//
// Besides the pairs, the report holds the distinct test images that leak,
// every group of equal images and every near pair of groups (the complete
// list the duplicates file shows), and per fold the leaking pairs whose two
// names end in the same file name, the usual sign of scenes keyed on the
// wrong part of the path.
//
// The report text (warning lines, the duplicates file) is the tools'.
//
// Thread safety: findDuplicateLeaks() runs its own threads and only reads its
// arguments; callers may share them.
#ifndef TOBRIK_DUPLICATES_DUPLICATELEAKS_H_
#define TOBRIK_DUPLICATES_DUPLICATELEAKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "duplicates/imageFingerprint.h"
#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Pairs listed per fold and kind, the first by test index, then training
// index.
constexpr size_t kFirstPairs = 20;

struct DuplicatePair {
  size_t testIndex;
  size_t trainIndex;
  int distance;  // bits between the difference hashes
  // What makes the training image's picture from the test image's: "as is"
  // but for a search in any orientation.
  Orientation orientation = Orientation::kAsIs;
  bool operator<(const DuplicatePair& o) const {
    return testIndex != o.testIndex ? testIndex < o.testIndex
                                    : trainIndex < o.trainIndex;
  }
  bool operator==(const DuplicatePair& o) const {
    return testIndex == o.testIndex && trainIndex == o.trainIndex &&
           distance == o.distance && orientation == o.orientation;
  }
};

struct DuplicateLeaks {
  size_t count = 0;  // pairs
  // Distinct test images with a duplicate of this kind among the training
  // images (one that is both test and training data counts when another
  // duplicate of it is training data).
  size_t testImages = 0;
  std::vector<DuplicatePair> first;  // at most kFirstPairs, in order
};

// Leaking pairs of one fold, exact and near, whose names differ only before
// their last '/': the same file name in different directories.
struct SameFileNameLeaks {
  size_t count = 0;
  std::optional<DuplicatePair> first;  // the lowest test, then training, index
};

struct FoldDuplicates {
  DuplicateLeaks exact, near;
  // Blank test images of the fold while another blank image is training
  // data there.
  size_t blankTestImages = 0;
  SameFileNameLeaks sameFileName;
};

// Images with equal fingerprints (equal pixels and difference hash), listed
// when two of them carry different names or when the group has a near
// duplicate.
struct DuplicateGroup {
  std::vector<uint32_t> images;  // ascending
  bool copies = false;           // two images with different names
  std::vector<int> leakFolds;    // where a pair within leaks, ascending
};

// Two groups whose difference hashes lie within the distance.
struct DuplicateGroupPair {
  size_t first, second;  // positions in DuplicateReport::groups, first lower
  int distance;
  bool exact;                  // equal pixels (and so counted as exact leaks)
  std::vector<int> leakFolds;  // where a pair across leaks, ascending
  // What makes the second group's picture from the first's.
  Orientation orientation = Orientation::kAsIs;
};

struct DuplicateReport {
  std::vector<FoldDuplicates> perFold;  // by fold index
  std::vector<size_t> undecodable;      // image indices, ascending
  std::vector<std::string> problems;    // why, by entry of undecodable
  std::vector<size_t> blank;            // image indices, ascending
  // Every duplicate: the groups by their first image, the pairs by their
  // groups' positions.
  std::vector<DuplicateGroup> groups;
  std::vector<DuplicateGroupPair> groupPairs;
  int maxDistance = 0;
};

// Receives fold and test image of every leaking pair (a test image once or
// more per fold), from any of the search's threads at once.
using LeakMarker = std::function<void(int fold, size_t testImage)>;

// Returns success with `report` the duplicate leaks of `split` of the images
// `names`, whose fingerprints are `prints` (by index), searching on `threads`
// threads; the result does not depend on the threads.  Hands every leaking
// test image to `marker` when it is given.  Fails, `report` empty and nothing
// handed to `marker`, as forEachNearPair() does: for a `maxDistance` outside
// 0 to 64 or 2^32 - 1 images or more.
Status findDuplicateLeaks(const tbkImageSequence& names,
                          const std::vector<ImageFingerprint>& prints,
                          const Split& split, int maxDistance, unsigned threads,
                          DuplicateReport& report,
                          const LeakMarker& marker = {});

// Returns the last part of `name`, after its last '/'.
std::string_view fileNameOf(std::string_view name);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_DUPLICATELEAKS_H_
