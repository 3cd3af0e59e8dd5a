/*
 * Sorts image indices so that equal fingerprints become neighbours, then records where each run
 * starts; the hashes follow that same group order.
 */
#include "duplicates/exactGroups.h"

#include <algorithm>
#include <tuple>

namespace tobrik {

std::vector<uint64_t> ExactGroups::hashes(
    const std::vector<ImageFingerprint>& prints) const {
  std::vector<uint64_t> result(count());
  for (size_t g = 0; g < result.size(); ++g) {
    result[g] = prints[first(g)].difference;
  }
  return result;
}

ExactGroups groupExactPrints(const std::vector<ImageFingerprint>& prints) {
  ExactGroups groups;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (!prints[i].decoded) {
      groups.undecodable.push_back(i);
    } else if (prints[i].blank) {
      groups.blank.push_back(i);
    } else {
      groups.order.push_back(static_cast<uint32_t>(i));
    }
  }
  std::vector<uint32_t>& order = groups.order;
  // The index as last key leaves no ties, so the unstable std::sort still puts each group's images
  // in ascending order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(prints[a].exact, prints[a].difference, a) <
           std::tie(prints[b].exact, prints[b].difference, b);
  });
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || prints[order[k]].exact != prints[order[k - 1]].exact ||
        prints[order[k]].difference != prints[order[k - 1]].difference) {
      groups.starts.push_back(k);
    }
  }
  // The closing entry ends the last group: runs of 2 and 3 images give starts 0, 2, 5, and no
  // images give 0 alone, so count() is 0.
  groups.starts.push_back(order.size());
  return groups;
}

}  // namespace tobrik
