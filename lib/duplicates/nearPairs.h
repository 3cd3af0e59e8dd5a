// Near pairs: the pairs of 64-bit hashes that differ in at most D bits,
// found without comparing every hash with every other.
//
// Multi-index hashing: the 64 bits are cut into m blocks; two hashes within
// D bits agree within floor(D/m) bits on at least one block.  Every block is
// indexed by its value; a hash looks up, per block, every value within that
// radius of its own and checks the hashes found there.  m follows from the
// number of hashes, so that a lookup finds few candidates: the cost grows
// with the hashes and the pairs found, not with the hashes squared.
#ifndef TOBRIK_DUPLICATES_NEARPAIRS_H_
#define TOBRIK_DUPLICATES_NEARPAIRS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/status.h"

namespace tobrik {

// How the search cuts the hashes: `blocks` blocks (the first 64 % blocks of
// them one bit wider), each searched within `radius` bits.
struct BlockPlan {
  int blocks = 1;
  int radius = 0;
};

// Returns the plan with the least expected work for `count` hashes and pairs
// within `maxDistance` bits (0 to 64).
BlockPlan planBlocks(size_t count, int maxDistance);

// Receives one pair i < j whose hashes differ in `distance` bits; `thread`
// is the number (0 to threads-1) of the thread that found it.
using NearPairVisitor =
    std::function<void(unsigned thread, uint32_t i, uint32_t j, int distance)>;

// Calls `visit` once for every pair i < j of `hashes` whose entries are
// both `usable` (empty: all are) and differ in at most `maxDistance` bits,
// searching on `threads` threads; the order of the calls is not fixed.
// Returns success, or fails (calling nothing) for 2^32 - 1 hashes or more
// or a distance outside 0 to 64.
Status forEachNearPair(const std::vector<uint64_t>& hashes,
                       const std::vector<bool>& usable, int maxDistance,
                       unsigned threads, const NearPairVisitor& visit);

// The same search, counting bits without the processor's instruction when
// `portableCount` is set (as on processors that lack it), for tests.
Status forEachNearPair(const std::vector<uint64_t>& hashes,
                       const std::vector<bool>& usable, int maxDistance,
                       unsigned threads, const NearPairVisitor& visit,
                       bool portableCount);

// Calls visit(thread, q, j, distance) once for every usable query q of
// `queries` (`queryUsable` empty: all are) and usable hash j of `hashes`
// that differ in at most `maxDistance` bits, searching the index of
// `hashes` on `threads` threads; the order of the calls is not fixed.  The
// cost is about that of the pairs within `hashes` for every
// hashes.size() queries.  Returns success, or fails (calling nothing) as
// forEachNearPair() does, and for 2^32 - 1 queries or more.
Status forEachNearQuery(const std::vector<uint64_t>& hashes,
                        const std::vector<bool>& usable,
                        const std::vector<uint64_t>& queries,
                        const std::vector<bool>& queryUsable, int maxDistance,
                        unsigned threads, const NearPairVisitor& visit);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_NEARPAIRS_H_
