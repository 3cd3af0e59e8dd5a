#include "folds/duplicateJoin.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

namespace tobrik {

namespace {

// Sets of units with their image counts; the lower root stays, so that a
// set's root is its first unit.
class SizedSets {
 public:
  explicit SizedSets(std::vector<size_t> sizes)
      : parent_(sizes.size()), images_(std::move(sizes)) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }
  size_t find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  size_t images(size_t root) const { return images_[root]; }
  // Joins the sets of roots a and b (a != b).
  void unite(size_t a, size_t b) {
    if (b < a) std::swap(a, b);
    parent_[b] = a;
    images_[a] += images_[b];
  }

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> images_;  // per root
};

bool byImages(const GroupJoin& a, const GroupJoin& b) {
  return std::tie(a.first, a.second) < std::tie(b.first, b.second);
}

Status checked(const DuplicateJoinInput& input) {
  const size_t images = input.unitOf.size();
  for (size_t i = 0; i < images; ++i) {
    if (input.unitOf[i] >= input.units) {
      return Status::failure("image " + std::to_string(i) + " has unit " +
                             std::to_string(input.unitOf[i]) + ", not below " +
                             std::to_string(input.units));
    }
  }
  for (size_t g = 0; g < input.exactGroups.size(); ++g) {
    const auto& group = input.exactGroups[g];
    if (group.size() < 2) {
      return Status::failure("exact group " + std::to_string(g) +
                             " holds fewer than two images");
    }
    for (size_t i : group) {
      if (i >= images) {
        return Status::failure("exact group " + std::to_string(g) +
                               " holds image " + std::to_string(i) +
                               " of only " + std::to_string(images));
      }
    }
  }
  for (size_t p = 0; p < input.nearPairs.size(); ++p) {
    const NearImagePair& pair = input.nearPairs[p];
    if (pair.first >= images || pair.second >= images) {
      return Status::failure("near pair " + std::to_string(p) +
                             " names an image beyond the " +
                             std::to_string(images));
    }
    if (pair.first == pair.second) {
      return Status::failure("near pair " + std::to_string(p) +
                             " joins image " + std::to_string(pair.first) +
                             " to itself");
    }
  }
  return Status();
}

// The lowest image of each exact group, by which the groups are joined.
std::vector<size_t> lowestImages(const DuplicateJoinInput& input) {
  std::vector<size_t> lowest;
  for (const auto& group : input.exactGroups) {
    lowest.push_back(*std::min_element(group.begin(), group.end()));
  }
  return lowest;
}

// Joins the units of the exact groups: those of more images than the exact
// limit whole (no fold could hold them anyway), then the others by their
// lowest image, each member's unit while the joined group stays within the
// limit.  Units the limit leaves apart then stay apart: groups only grow.
void joinExactGroups(const DuplicateJoinInput& input, SizedSets& sets,
                     std::vector<GroupJoin>& joins) {
  const std::vector<size_t>& unitOf = input.unitOf;
  const size_t limit = std::max(input.maxExactImages, input.maxGroupImages);
  const std::vector<size_t> lowest = lowestImages(input);
  std::vector<size_t> order(input.exactGroups.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<bool> whole(order.size());
  for (size_t g : order) {
    whole[g] = input.exactGroups[g].size() > limit;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::make_tuple(!whole[a], lowest[a], a) <
           std::make_tuple(!whole[b], lowest[b], b);
  });
  for (size_t g : order) {
    std::vector<size_t> members = input.exactGroups[g];
    std::sort(members.begin(), members.end());
    for (size_t i : members) {
      if (unitOf[i] == unitOf[lowest[g]]) continue;
      const size_t a = sets.find(unitOf[lowest[g]]);
      const size_t b = sets.find(unitOf[i]);
      if (a != b) {
        if (!whole[g] && sets.images(a) + sets.images(b) > limit) continue;
        sets.unite(a, b);
      }
      joins.push_back(GroupJoin{lowest[g], i, 0});
    }
  }
}

}  // namespace

Status joinDuplicates(const DuplicateJoinInput& input, JoinedGroups& joined) {
  joined = JoinedGroups();
  Status valid = checked(input);
  if (!valid) return valid;
  const std::vector<size_t>& unitOf = input.unitOf;
  std::vector<size_t> unitImages(input.units, 0);
  for (size_t u : unitOf) ++unitImages[u];
  SizedSets sets(std::move(unitImages));

  // Accepted joins, as image pairs, for the first join of each group.
  std::vector<GroupJoin> joins;
  joinExactGroups(input, sets, joins);

  std::vector<NearImagePair> pairs;
  pairs.reserve(input.nearPairs.size());
  for (NearImagePair p : input.nearPairs) {
    if (unitOf[p.first] == unitOf[p.second]) continue;  // never apart
    if (p.second < p.first) std::swap(p.first, p.second);
    pairs.push_back(p);
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const NearImagePair& a, const NearImagePair& b) {
              return std::tie(a.distance, a.first, a.second) <
                     std::tie(b.distance, b.first, b.second);
            });
  // A pair skipped here stays between two groups for good: groups only
  // grow, so a join too large now is too large later.
  for (const NearImagePair& p : pairs) {
    const size_t a = sets.find(unitOf[p.first]);
    const size_t b = sets.find(unitOf[p.second]);
    if (a == b) {
      joins.push_back(GroupJoin{p.first, p.second, p.distance});
    } else if (sets.images(a) + sets.images(b) <= input.maxGroupImages) {
      sets.unite(a, b);
      joins.push_back(GroupJoin{p.first, p.second, p.distance});
    } else {
      joined.keptLeaks.push_back(p);
    }
  }
  std::sort(joined.keptLeaks.begin(), joined.keptLeaks.end(),
            [](const NearImagePair& a, const NearImagePair& b) {
              return std::tie(a.first, a.second) < std::tie(b.first, b.second);
            });

  joined.groupOf.assign(input.units, 0);
  std::vector<size_t> groupOfRoot(input.units, SIZE_MAX);
  for (size_t u = 0; u < input.units; ++u) {
    const size_t root = sets.find(u);
    if (groupOfRoot[root] == SIZE_MAX) {
      groupOfRoot[root] = joined.groupImages.size();
      joined.groupImages.push_back(sets.images(root));
      joined.groupUnits.push_back(0);
      if (sets.images(root) >
          std::max(input.maxGroupImages, input.maxExactImages)) {
        joined.overLimit.push_back(groupOfRoot[root]);
      }
    }
    joined.groupOf[u] = groupOfRoot[root];
    ++joined.groupUnits[groupOfRoot[root]];
  }
  for (size_t g = 0; g < input.exactGroups.size(); ++g) {
    const auto& group = input.exactGroups[g];
    const size_t first = joined.groupOf[unitOf[group[0]]];
    if (std::any_of(group.begin(), group.end(), [&](size_t i) {
          return joined.groupOf[unitOf[i]] != first;
        })) {
      joined.splitExact.push_back(g);
    }
  }
  joined.firstJoin.assign(joined.groupImages.size(), std::nullopt);
  for (const GroupJoin& j : joins) {
    auto& first = joined.firstJoin[joined.groupOf[unitOf[j.first]]];
    if (!first || byImages(j, *first)) first = j;
  }
  return Status();
}

double defaultMaxGroupShare(int folds) {
  return 0.5 / static_cast<double>(std::max(folds, 1));
}

size_t exactGroupImageLimit(size_t nearLimit, int folds, size_t images) {
  // The most a fold may hold and still be within 2 points of its share:
  // images * (1/folds + 2/100), rounded down, in integers.
  const uint64_t k = static_cast<uint64_t>(std::max(folds, 1));
  const uint64_t fold = (uint64_t{images} * (50 + k)) / (50 * k);
  return std::max({nearLimit, static_cast<size_t>(fold), size_t{1}});
}

size_t groupImageLimit(double share, size_t images) {
  // A hair above the product, so that 0.1 of 100 images is 10, not 9.
  const double limit =
      std::floor(share * static_cast<double>(images) * (1 + 1e-12));
  if (!(limit >= 1)) return 1;
  if (limit >= static_cast<double>(images)) return images;
  return static_cast<size_t>(limit);
}

}  // namespace tobrik
