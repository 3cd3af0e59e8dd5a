// Exact groups: images with equal fingerprints (equal pixels and difference
// hash), the unit both the duplicate join and the leak count work on, so
// that a frame repeated many times costs one entry of the near pair search
// and not its pairs.
//
// Thread safety: a plain function of its argument; any thread may call it.
#ifndef TOBRIK_DUPLICATES_EXACTGROUPS_H_
#define TOBRIK_DUPLICATES_EXACTGROUPS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "duplicates/imageFingerprint.h"

namespace tobrik {

struct ExactGroups {
  // The decoded images that are not blank, by (exact, difference, index):
  // group g is order[starts[g]] to order[starts[g + 1] - 1], in index
  // order, its first member the lowest index.
  std::vector<uint32_t> order;
  std::vector<size_t> starts;       // one entry per group, and order.size()
  std::vector<size_t> blank;        // image indices, ascending
  std::vector<size_t> undecodable;  // image indices, ascending

  size_t count() const { return starts.size() - 1; }
  size_t size(size_t g) const { return starts[g + 1] - starts[g]; }
  uint32_t first(size_t g) const { return order[starts[g]]; }
  // The difference hash of each group, by group: what the near search takes.
  std::vector<uint64_t> hashes(
      const std::vector<ImageFingerprint>& prints) const;
};

// Returns the exact groups of the images whose fingerprints are `prints`
// (by index, fewer than 2^32).  Never fails.
ExactGroups groupExactPrints(const std::vector<ImageFingerprint>& prints);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_EXACTGROUPS_H_
