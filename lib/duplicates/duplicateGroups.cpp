#include "duplicateGroups.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "exactGroups.h"
#include "foldAudit.h"
#include "nearPairs.h"
#include "sceneFolds.h"

namespace tobrik {

namespace {

struct Join {
  uint32_t first, second;  // images, first < second
  int distance;
  bool operator<(const Join& o) const {
    return std::tie(first, second) < std::tie(o.first, o.second);
  }
};

class UnionFind {
 public:
  explicit UnionFind(size_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }
  size_t find(size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  // Joins the sets of a and b; returns the root of the joined set, with
  // `joined` false when they were one already.
  size_t unite(size_t a, size_t b, bool& joined) {
    a = find(a);
    b = find(b);
    joined = a != b;
    if (!joined) return a;
    if (b < a) std::swap(a, b);
    parent_[b] = a;  // the lower root stays
    return a;
  }

 private:
  std::vector<size_t> parent_;
};

}  // namespace

DuplicateGroups groupScenesByDuplicates(
    const std::vector<ImageFingerprint>& prints,
    const std::vector<size_t>& sceneOf, const std::vector<size_t>& sceneSizes,
    int maxDistance, unsigned threads) {
  DuplicateGroups result;
  const size_t scenes = sceneSizes.size();
  // The near search sees the first of each exact group.
  const ExactGroups exact = groupExactPrints(prints);
  result.blank = exact.blank.size();
  result.undecodable = exact.undecodable.size();
  std::vector<Join> joins;
  for (size_t g = 0; g < exact.count(); ++g) {
    const uint32_t first = exact.first(g);
    for (size_t at = exact.starts[g] + 1; at < exact.starts[g + 1]; ++at) {
      const uint32_t i = exact.order[at];
      if (sceneOf[i] != sceneOf[first]) joins.push_back(Join{first, i, 0});
    }
  }
  const std::vector<uint64_t> hashes = exact.hashes(prints);
  threads = std::max(1u, threads);
  std::vector<std::vector<Join>> found(threads);
  forEachNearPair(
      hashes, {}, maxDistance, threads,
      [&](unsigned thread, uint32_t ga, uint32_t gb, int distance) {
        const uint32_t a = std::min(exact.first(ga), exact.first(gb));
        const uint32_t b = std::max(exact.first(ga), exact.first(gb));
        if (sceneOf[a] != sceneOf[b]) {
          found[thread].push_back(Join{a, b, distance});
        }
      });
  for (auto& part : found) {
    joins.insert(joins.end(), part.begin(), part.end());
    std::vector<Join>().swap(part);
  }
  // In index order, so that the pair named for a group is the first one
  // whatever the threads found first.
  std::sort(joins.begin(), joins.end());

  UnionFind sets(scenes);
  std::vector<const Join*> madeBy(scenes, nullptr);  // per root
  for (const Join& j : joins) {
    const size_t ra = sets.find(sceneOf[j.first]);
    const size_t rb = sets.find(sceneOf[j.second]);
    bool joined = false;
    const size_t root = sets.unite(ra, rb, joined);
    if (!joined) continue;
    const size_t other = root == ra ? rb : ra;
    const Join* earliest = madeBy[root];
    if (earliest == nullptr || (madeBy[other] && *madeBy[other] < *earliest)) {
      earliest = madeBy[other];
    }
    madeBy[root] = earliest != nullptr ? earliest : &j;
  }

  result.groupOf.assign(scenes, 0);
  std::vector<size_t> groupOfRoot(scenes, SIZE_MAX);
  std::vector<size_t> groupScenes, groupImages;
  std::vector<size_t> rootOfGroup;
  for (size_t s = 0; s < scenes; ++s) {
    const size_t root = sets.find(s);
    if (groupOfRoot[root] == SIZE_MAX) {
      groupOfRoot[root] = groupScenes.size();
      groupScenes.push_back(0);
      groupImages.push_back(0);
      rootOfGroup.push_back(root);
    }
    const size_t g = groupOfRoot[root];
    result.groupOf[s] = g;
    ++groupScenes[g];
    groupImages[g] += sceneSizes[s];
  }
  result.groups = groupScenes.size();
  for (size_t g = 0; g < result.groups; ++g) {
    if (groupScenes[g] > 1) {
      ++result.joinedGroups;
      result.joinedScenes += groupScenes[g];
    }
    if (g == 0 || std::tie(groupScenes[g], groupImages[g]) >
                      std::tie(groupScenes[result.largest],
                               groupImages[result.largest])) {
      result.largest = g;
    }
  }
  if (result.groups > 0) {
    result.largestScenes = groupScenes[result.largest];
    result.largestImages = groupImages[result.largest];
    if (const Join* j = madeBy[rootOfGroup[result.largest]]) {
      result.pairFirst = j->first;
      result.pairSecond = j->second;
      result.pairDistance = j->distance;
    }
  }
  return result;
}

std::string joinDistanceText(int maxDistance) {
  return "at most " +
         auditCount(static_cast<size_t>(maxDistance), "bit", "bits") + " apart";
}

std::string largestGroupText(const DuplicateGroups& groups,
                             const tbkImageSequence& names) {
  if (groups.largestScenes <= 1) return std::string();
  return "largest group: " +
         auditCount(groups.largestScenes, "scene", "scenes") + ", " +
         auditCount(groups.largestImages, "image", "images") +
         ", first joined by " +
         auditImageText(groups.pairFirst, names.nameView(groups.pairFirst)) +
         " and " +
         auditImageText(groups.pairSecond, names.nameView(groups.pairSecond)) +
         " (" +
         auditCount(static_cast<size_t>(groups.pairDistance), "bit", "bits") +
         " apart)";
}

Status joinDuplicateScenes(const tbkImageSequence& names,
                           const std::vector<ImageFingerprint>& prints,
                           const SceneKeys& keys, int folds, int maxDistance,
                           std::optional<uint64_t> seed, unsigned threads,
                           DuplicateGroups& groups, std::vector<int>& foldOf) {
  const std::vector<size_t>& sizes = keys.sizes;
  groups = groupScenesByDuplicates(prints, keys.sceneOfImage, sizes,
                                   maxDistance, threads);
  if (groups.groups < static_cast<size_t>(folds)) {
    return Status::failure(
        "cannot make " + foldsText(folds) + ": the " +
        auditCount(sizes.size(), "scene", "scenes") +
        " of the image sequence make only " +
        auditCount(groups.groups, "group", "groups") +
        " once scenes with exact or near duplicate images (" +
        joinDistanceText(maxDistance) +
        ") are joined, and one fold needs at least one group (" +
        largestGroupText(groups, names) + "); a smaller -hamming joins fewer");
  }
  std::vector<size_t> groupSizes(groups.groups, 0);
  for (size_t s = 0; s < sizes.size(); ++s) {
    groupSizes[groups.groupOf[s]] += sizes[s];
  }
  const std::vector<int> groupFold = balanceScenes(groupSizes, folds, seed);
  foldOf.resize(sizes.size());
  for (size_t s = 0; s < sizes.size(); ++s) {
    foldOf[s] = groupFold[groups.groupOf[s]];
  }
  return Status();
}

}  // namespace tobrik
