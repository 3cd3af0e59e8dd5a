/*
 * Groups scenes by shared pictures: images are sorted by fingerprint to collect exact copies, one
 * image per set of copies goes through the near search, and joinDuplicates() turns both kinds of
 * links into scene groups. The summary fields are then read off the joined groups. Near pairs left
 * between groups name only the first image of each exact group, so the functions after the
 * grouping need exactGroups and exactGroupOf to count or list the image pairs they stand for.
 */
#include "duplicateGroups.h"

#include <algorithm>
#include <tuple>

#include "nearPairs.h"

namespace tobrik {

DuplicateGroups groupScenesByDuplicates(
    const std::vector<ImageFingerprint>& prints,
    const std::vector<size_t>& sceneOf, const std::vector<size_t>& sceneSizes,
    int maxDistance, unsigned threads, size_t maxGroupImages) {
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
  // The index as last key makes the order total, so the first image of each run of equal
  // fingerprints is its lowest index.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(prints[a].exact, prints[a].difference, a) <
           std::tie(prints[b].exact, prints[b].difference, b);
  });
  DuplicateJoinInput join;
  join.unitOf = sceneOf;
  join.units = scenes;
  join.maxGroupImages = maxGroupImages;
  result.exactGroupOf.assign(prints.size(), UINT32_MAX);
  std::vector<uint32_t> firsts;  // the first image of each exact group
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    const bool copy = k > 0 && prints[i].exact == prints[firsts.back()].exact &&
                      prints[i].difference == prints[firsts.back()].difference;
    if (!copy) {
      firsts.push_back(i);
      continue;
    }
    const uint32_t first = firsts.back();
    // A group is opened only at its second image, so a picture without copies keeps UINT32_MAX.
    // Equal images 2, 7 and 9: 2 goes to firsts, 7 opens {2, 7}, 9 makes it {2, 7, 9}.
    if (result.exactGroupOf[first] == UINT32_MAX) {
      result.exactGroupOf[first] =
          static_cast<uint32_t>(result.exactGroups.size());
      result.exactGroups.push_back({first});
    }
    result.exactGroupOf[i] = result.exactGroupOf[first];
    result.exactGroups.back().push_back(i);
  }
  for (const auto& group : result.exactGroups) {
    join.exactGroups.emplace_back(group.begin(), group.end());
  }
  std::vector<uint64_t> hashes(firsts.size());
  for (size_t g = 0; g < firsts.size(); ++g) {
    hashes[g] = prints[firsts[g]].difference;
  }
  threads = std::max(1u, threads);
  // One list per thread, so the callback appends without a lock.
  std::vector<std::vector<NearImagePair>> found(threads);
  forEachNearPair(hashes, {}, maxDistance, threads,
                  [&](unsigned thread, uint32_t ga, uint32_t gb, int distance) {
                    // firsts is in fingerprint order, not index order: with firsts {8, 3}, the
                    // pair (0, 1) becomes images 3 and 8.
                    const uint32_t a = std::min(firsts[ga], firsts[gb]);
                    const uint32_t b = std::max(firsts[ga], firsts[gb]);
                    found[thread].push_back(NearImagePair{a, b, distance});
                  });
  for (auto& part : found) {
    join.nearPairs.insert(join.nearPairs.end(), part.begin(), part.end());
    // The swap frees each part once it is copied, which keeps the peak memory down.
    std::vector<NearImagePair>().swap(part);
  }
  JoinedGroups joined;
  // The input is made here and always in range.
  (void)joinDuplicates(join, joined);

  result.groupOf = std::move(joined.groupOf);
  result.groups = joined.groupImages.size();
  for (size_t g = 0; g < result.groups; ++g) {
    if (joined.groupUnits[g] > 1) {
      ++result.joinedGroups;
      result.joinedScenes += joined.groupUnits[g];
    }
    // The strict comparison leaves a full tie with the earlier group.
    if (g == 0 || std::tie(joined.groupImages[g], joined.groupUnits[g]) >
                      std::tie(joined.groupImages[result.largest],
                               joined.groupUnits[result.largest])) {
      result.largest = g;
    }
  }
  if (result.groups > 0) {
    result.largestScenes = joined.groupUnits[result.largest];
    result.largestImages = joined.groupImages[result.largest];
    // Without a first join the pair fields keep their zeros.
    if (const auto& j = joined.firstJoin[result.largest]) {
      result.pairFirst = j->first;
      result.pairSecond = j->second;
      result.pairDistance = j->distance;
    }
  }
  result.groupImages = std::move(joined.groupImages);
  result.overLimit = std::move(joined.overLimit);
  result.keptLeaks = std::move(joined.keptLeaks);
  return result;
}

namespace {

size_t copiesOf(const DuplicateGroups& groups, size_t image) {
  const uint32_t g = groups.exactGroupOf[image];
  return g == UINT32_MAX ? 1 : groups.exactGroups[g].size();
}

}  // namespace

uint64_t keptImagePairs(const DuplicateGroups& groups) {
  uint64_t pairs = 0;
  for (const NearImagePair& p : groups.keptLeaks) {
    // An exact group of 3 images against one of 2 gives 6 pairs; the product is taken in 64 bits.
    pairs += uint64_t{copiesOf(groups, p.first)} * copiesOf(groups, p.second);
  }
  return pairs;
}

void forEachKeptImagePair(
    const DuplicateGroups& groups,
    const std::function<void(size_t, size_t, int)>& visit) {
  std::vector<std::tuple<size_t, size_t, int>> pairs;
  for (const NearImagePair& p : groups.keptLeaks) {
    auto members = [&](size_t image) {
      const uint32_t g = groups.exactGroupOf[image];
      return g == UINT32_MAX
                 ? std::vector<uint32_t>{static_cast<uint32_t>(image)}
                 : groups.exactGroups[g];
    };
    for (uint32_t a : members(p.first)) {
      for (uint32_t b : members(p.second)) {
        pairs.emplace_back(std::min(a, b), std::max(a, b), p.distance);
      }
    }
  }
  // Pairs from different leaks can interleave once expanded, so the sort has to wait until all are
  // gathered.
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [a, b, d] : pairs) visit(a, b, d);
}

}  // namespace tobrik
