#include "duplicateGroups.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "foldAudit.h"
#include "orientedPairs.h"
#include "sceneFolds.h"
#include "stratifyScenes.h"

namespace tobrik {

DuplicateGroups groupScenesByDuplicates(
    const std::vector<ImageFingerprint>& prints,
    const std::vector<size_t>& sceneOf, const std::vector<size_t>& sceneSizes,
    int maxDistance, unsigned threads, size_t maxGroupImages) {
  DuplicateGroups result;
  result.images = prints.size();
  result.limit = maxGroupImages;
  // The near search sees the first of each exact group.
  result.exact = groupExactPrints(prints);
  const ExactGroups& exact = result.exact;
  result.blank = exact.blank.size();
  result.undecodable = exact.undecodable.size();
  DuplicateJoinInput join;
  join.unitOf = sceneOf;
  join.units = sceneSizes.size();
  join.maxGroupImages = maxGroupImages;
  result.exactGroupOf.assign(prints.size(), UINT32_MAX);
  for (size_t g = 0; g < exact.count(); ++g) {
    for (size_t at = exact.starts[g]; at < exact.starts[g + 1]; ++at) {
      result.exactGroupOf[exact.order[at]] = static_cast<uint32_t>(g);
    }
    if (exact.size(g) > 1) {
      join.exactGroups.emplace_back(exact.order.begin() + exact.starts[g],
                                    exact.order.begin() + exact.starts[g + 1]);
    }
  }
  const std::vector<uint64_t> hashes = exact.hashes(prints);
  threads = std::max(1u, threads);
  std::vector<std::vector<NearImagePair>> found(threads);
  forEachNearPairAnyOrientation(
      hashes, groupOrientedHashes(prints, exact), maxDistance, threads,
      [&](unsigned thread, uint32_t ga, uint32_t gb, int distance,
          Orientation) {
        const uint32_t a = std::min(exact.first(ga), exact.first(gb));
        const uint32_t b = std::max(exact.first(ga), exact.first(gb));
        if (sceneOf[a] != sceneOf[b]) {
          found[thread].push_back(NearImagePair{a, b, distance});
        }
      });
  for (auto& part : found) {
    join.nearPairs.insert(join.nearPairs.end(), part.begin(), part.end());
    std::vector<NearImagePair>().swap(part);
  }
  JoinedGroups joined;
  // The input is made here, every index in range.
  (void)joinDuplicates(join, joined);

  result.groupOf = std::move(joined.groupOf);
  result.groups = joined.groupImages.size();
  for (size_t g = 0; g < result.groups; ++g) {
    if (joined.groupUnits[g] > 1) {
      ++result.joinedGroups;
      result.joinedScenes += joined.groupUnits[g];
    }
    if (g == 0 || std::tie(joined.groupImages[g], joined.groupUnits[g]) >
                      std::tie(joined.groupImages[result.largest],
                               joined.groupUnits[result.largest])) {
      result.largest = g;
    }
  }
  if (result.groups > 0) {
    result.largestScenes = joined.groupUnits[result.largest];
    result.largestImages = joined.groupImages[result.largest];
    if (const auto& j = joined.firstJoin[result.largest]) {
      result.pairFirst = j->first;
      result.pairSecond = j->second;
      result.pairDistance = j->distance;
    }
  }
  result.groupImages = std::move(joined.groupImages);
  result.groupScenes = std::move(joined.groupUnits);
  result.overLimit = std::move(joined.overLimit);
  result.keptLeaks = std::move(joined.keptLeaks);
  return result;
}

namespace {

// The images of the exact group of `image`, or the image alone.
std::vector<uint32_t> copiesOf(const DuplicateGroups& groups, size_t image) {
  const uint32_t g = groups.exactGroupOf[image];
  if (g == UINT32_MAX) return {static_cast<uint32_t>(image)};
  const ExactGroups& exact = groups.exact;
  return std::vector<uint32_t>(exact.order.begin() + exact.starts[g],
                               exact.order.begin() + exact.starts[g + 1]);
}

size_t copyCount(const DuplicateGroups& groups, size_t image) {
  const uint32_t g = groups.exactGroupOf[image];
  return g == UINT32_MAX ? 1 : groups.exact.size(g);
}

}  // namespace

uint64_t keptImagePairs(const DuplicateGroups& groups) {
  uint64_t pairs = 0;
  for (const NearImagePair& p : groups.keptLeaks) {
    pairs += uint64_t{copyCount(groups, p.first)} * copyCount(groups, p.second);
  }
  return pairs;
}

void forEachKeptImagePair(
    const DuplicateGroups& groups,
    const std::function<void(size_t, size_t, int)>& visit) {
  std::vector<std::tuple<uint32_t, uint32_t, int>> pairs;
  for (const NearImagePair& p : groups.keptLeaks) {
    const std::vector<uint32_t> second = copiesOf(groups, p.second);
    for (uint32_t a : copiesOf(groups, p.first)) {
      for (uint32_t b : second) {
        pairs.emplace_back(std::min(a, b), std::max(a, b), p.distance);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [a, b, d] : pairs) visit(a, b, d);
}

size_t keptLeakGroups(const DuplicateGroups& groups,
                      const std::vector<size_t>& sceneOf) {
  std::vector<bool> reached(groups.groups, false);
  size_t count = 0;
  for (const NearImagePair& p : groups.keptLeaks) {
    for (size_t image : {p.first, p.second}) {
      const size_t g = groups.groupOf[sceneOf[image]];
      if (!reached[g]) {
        reached[g] = true;
        ++count;
      }
    }
  }
  return count;
}

std::string joinDistanceText(int maxDistance) {
  return "at most " +
         auditCount(static_cast<size_t>(maxDistance), "bit", "bits") + " apart";
}

std::string largestGroupText(const DuplicateGroups& groups,
                             const tbkImageSequence& names) {
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                groups.images == 0
                    ? 0.0
                    : 100.0 * static_cast<double>(groups.largestImages) /
                          static_cast<double>(groups.images));
  std::string text =
      "largest group: " + auditCount(groups.largestScenes, "scene", "scenes") +
      ", " + auditCount(groups.largestImages, "image", "images") + ", " +
      share + " of all (limit: " +
      (groups.limit >= groups.images
           ? std::string("none")
           : auditCount(groups.limit, "image", "images")) +
      ")";
  if (groups.largestScenes <= 1) return text;
  return text + ", first joined by " +
         auditImageText(groups.pairFirst, names.nameView(groups.pairFirst)) +
         " and " +
         auditImageText(groups.pairSecond, names.nameView(groups.pairSecond)) +
         " (" +
         auditCount(static_cast<size_t>(groups.pairDistance), "bit", "bits") +
         " apart)";
}

namespace {

// The classes of each group, from those of its scenes.
std::vector<SceneClasses> groupClasses(
    const std::vector<SceneClasses>& classesOfScene,
    const DuplicateGroups& groups) {
  std::vector<SceneClasses> merged(groups.groups);
  for (size_t s = 0; s < classesOfScene.size(); ++s) {
    SceneClasses& into = merged[groups.groupOf[s]];
    into.insert(into.end(), classesOfScene[s].begin(), classesOfScene[s].end());
  }
  for (SceneClasses& classes : merged) {
    std::sort(classes.begin(), classes.end(),
              [](const ClassImages& a, const ClassImages& b) {
                return a.cls < b.cls;
              });
    size_t kept = 0;
    for (const ClassImages& c : classes) {
      if (kept > 0 && classes[kept - 1].cls == c.cls) {
        classes[kept - 1].images += c.images;
      } else {
        classes[kept++] = c;
      }
    }
    classes.resize(kept);
  }
  return merged;
}

}  // namespace

Status joinDuplicateScenes(const tbkImageSequence& names,
                           const std::vector<ImageFingerprint>& prints,
                           const SceneKeys& keys, int folds, int maxDistance,
                           std::optional<uint64_t> seed, unsigned threads,
                           DuplicateGroups& groups, std::vector<int>& foldOf,
                           std::optional<double> maxGroupShare) {
  const double share = maxGroupShare.value_or(defaultMaxGroupShare(folds));
  if (!(share > 0 && share <= 1)) {
    return Status::failure(
        "the largest group share must be above 0 and at "
        "most 1, not " +
        std::to_string(share));
  }
  const std::vector<size_t>& sizes = keys.sizes;
  groups =
      groupScenesByDuplicates(prints, keys.sceneOfImage, sizes, maxDistance,
                              threads, groupImageLimit(share, prints.size()));
  if (groups.groups < static_cast<size_t>(folds)) {
    return Status::failure(
        "cannot make " + foldsText(folds) + ": the " +
        auditCount(sizes.size(), "scene", "scenes") +
        " of the image sequence make only " +
        auditCount(groups.groups, "group", "groups") +
        " once scenes with exact or near duplicate images (" +
        joinDistanceText(maxDistance) +
        ") are joined, and one fold needs at least one group (" +
        largestGroupText(groups, names) +
        "); a smaller -hamming or -maxGroupShare joins fewer");
  }
  const std::vector<int> groupFold =
      keys.classesOfScene.empty()
          ? balanceScenes(groups.groupImages, folds, seed)
          : stratifyScenes(groupClasses(keys.classesOfScene, groups),
                           keys.classes, folds, seed);
  foldOf.resize(sizes.size());
  for (size_t s = 0; s < sizes.size(); ++s) {
    foldOf[s] = groupFold[groups.groupOf[s]];
  }
  return Status();
}

}  // namespace tobrik
