// Near pairs in any orientation: pairs of images whose difference hashes lie
// within D bits once one picture is mirrored or turned into one of the eight
// orientations of the square, as augmented copies saved to disk are, or
// once it is cut down to its centre (the crop hashes), as cropped copies
// are.
//
// Each image has, besides its hash, the hashes of its picture in the seven
// other orientations (orientedHashes()).  The pairs as they are come from
// the search within the hashes; the others from searching every oriented
// hash in the index of the plain ones (forEachNearQuery()), so the cost is
// about eight searches of the plain kind.  A pair is met from both of its
// images (j near i turned 90, i near j turned 270) and in several
// orientations where a picture is symmetric: it is given once, in the
// orientation of the fewest bits, "as is" first on ties, then the lowest
// code.
//
// Thread safety: plain functions of their arguments; any thread may call
// them, and they run their own threads.
#ifndef TOBRIK_DUPLICATES_ORIENTEDPAIRS_H_
#define TOBRIK_DUPLICATES_ORIENTEDPAIRS_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/status.h"
#include "duplicates/exactGroups.h"
#include "duplicates/imageFingerprint.h"

namespace tobrik {

// Receives one pair i < j, hash j lying `distance` bits from the hash of i
// in `orientation`: j looks like i so turned or mirrored; `thread` is the
// number (0 to threads-1) of the thread that calls.
using OrientedPairVisitor =
    std::function<void(unsigned thread, uint32_t i, uint32_t j, int distance,
                       Orientation orientation)>;

// Returns the oriented hashes of the first image of each of `groups` (of
// `prints`) as forEachNearPairAnyOrientation() takes them: entry
// (code - 1) * n + g is group g's hash in orientation `code` (1 to 7), n
// being groups.count(); empty when no print has oriented hashes
// (orientedKnown), so that the search takes the pairs as they are.  A group
// whose first image has none gives its plain hash there.
std::vector<uint64_t> groupOrientedHashes(
    const std::vector<ImageFingerprint>& prints, const ExactGroups& groups);

// The same for the crop hashes: entry k * n + g is group g's hash with
// kCropShares[k] cut off; empty when no print has crop hashes.
std::vector<uint64_t> groupCroppedHashes(
    const std::vector<ImageFingerprint>& prints, const ExactGroups& groups);

// Calls `visit` once for every pair i < j of `hashes` within `maxDistance`
// bits in some orientation, `oriented` holding the hashes in orientations 1
// to 7 (see groupOrientedHashes()), and `cropped` the crop hashes (see
// groupCroppedHashes(): j within maxDistance / 2 bits of the centre of i is
// "cropped", i of the centre of j "uncropped"); with both empty, for the pairs
// as they are only (orientation "as is"), as forEachNearPair() finds them.
// Searches on `threads` threads; the order of the calls is not fixed, the
// pairs and their orientations are.  Returns success, or fails (calling
// nothing) as forEachNearPair() does, and for an `oriented` of another size
// than 7 hashes per hash or a `cropped` of another than kCrops.
Status forEachNearPairAnyOrientation(const std::vector<uint64_t>& hashes,
                                     const std::vector<uint64_t>& oriented,
                                     const std::vector<uint64_t>& cropped,
                                     int maxDistance, unsigned threads,
                                     const OrientedPairVisitor& visit);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_ORIENTEDPAIRS_H_
