/*
 * Turns images' fingerprints into groups of scenes in three passes. Images with equal fingerprints
 * are sorted together and joined to the first of their kind, then a threaded search over those
 * firsts adds the near pairs, and every pair that crosses scenes becomes a join. The joins are
 * sorted and fed to a union-find over scenes, whose sets are numbered and measured for the result.
 */
#include "duplicateGroups.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "nearPairs.h"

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
  // Not const: each step points x at its grandparent, which shortens the path for later calls and
  // leaves the root unchanged.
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
  // Exact groups: equal fingerprints, index order within; the near search
  // sees the first of each, as foldReport's does, so that a frame repeated
  // many times costs one entry and not its pairs.
  std::vector<uint32_t> order;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (!prints[i].decoded) {
      ++result.undecodable;
    } else if (prints[i].blank) {
      ++result.blank;
    } else {
      order.push_back(static_cast<uint32_t>(i));
    }
  }
  // The index comes last in the key, so the first image of each run of equal fingerprints has the
  // run's lowest index.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(prints[a].exact, prints[a].difference, a) <
           std::tie(prints[b].exact, prints[b].difference, b);
  });
  std::vector<Join> joins;
  std::vector<uint32_t> firsts;  // the first image of each exact group
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    // Comparing with the run's first image is enough: every other scene in the run is joined to
    // that image's scene, so near pairs found for the first hold for them all.
    if (k > 0 && prints[i].exact == prints[firsts.back()].exact &&
        prints[i].difference == prints[firsts.back()].difference) {
      if (sceneOf[i] != sceneOf[firsts.back()]) {
        joins.push_back(Join{firsts.back(), i, 0});
      }
    } else {
      firsts.push_back(i);
    }
  }
  std::vector<uint64_t> hashes(firsts.size());
  for (size_t g = 0; g < firsts.size(); ++g) {
    hashes[g] = prints[firsts[g]].difference;
  }
  threads = std::max(1u, threads);
  // One list per thread, so the callback appends without a lock.
  std::vector<std::vector<Join>> found(threads);
  forEachNearPair(hashes, {}, maxDistance, threads,
                  [&](unsigned thread, uint32_t ga, uint32_t gb, int distance) {
                    // Exact groups are numbered in fingerprint order, not image order, so min and
                    // max restore first < second.
                    const uint32_t a = std::min(firsts[ga], firsts[gb]);
                    const uint32_t b = std::max(firsts[ga], firsts[gb]);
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
  // Points into `joins`, which must not change from here on.
  std::vector<const Join*> madeBy(scenes, nullptr);  // per root
  for (const Join& j : joins) {
    const size_t ra = sets.find(sceneOf[j.first]);
    const size_t rb = sets.find(sceneOf[j.second]);
    bool joined = false;
    const size_t root = sets.unite(ra, rb, joined);
    if (!joined) continue;
    // The root that lost its place; its earliest join must be carried over to the root that stays.
    const size_t other = root == ra ? rb : ra;
    const Join* earliest = madeBy[root];
    if (earliest == nullptr || (madeBy[other] && *madeBy[other] < *earliest)) {
      earliest = madeBy[other];
    }
    // Joins come in ascending order, so j counts only when neither set had one. If (1,9) made one
    // set and (2,7) another, uniting them by (3,8) leaves (1,9) on the root.
    madeBy[root] = earliest != nullptr ? earliest : &j;
  }

  result.groupOf.assign(scenes, 0);
  // SIZE_MAX marks a root without a group yet; scanning scenes upwards numbers groups by their
  // first scene.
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
    // Strictly greater, so a full tie keeps the earlier group: 3 scenes with 55 images replace 3
    // with 40, but not another 3 with 55.
    if (g == 0 || std::tie(groupScenes[g], groupImages[g]) >
                      std::tie(groupScenes[result.largest],
                               groupImages[result.largest])) {
      result.largest = g;
    }
  }
  if (result.groups > 0) {
    result.largestScenes = groupScenes[result.largest];
    result.largestImages = groupImages[result.largest];
    // Null when the largest group is a single scene; the pair then stays zero.
    if (const Join* j = madeBy[rootOfGroup[result.largest]]) {
      result.pairFirst = j->first;
      result.pairSecond = j->second;
      result.pairDistance = j->distance;
    }
  }
  return result;
}

}  // namespace tobrik
