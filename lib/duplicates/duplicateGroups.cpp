#include "duplicates/duplicateGroups.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <tuple>

#include "duplicates/orientedPairs.h"
#include "folds/foldAudit.h"
#include "folds/sceneFolds.h"
#include "folds/stratifyScenes.h"

namespace tobrik {

namespace {

// What the join takes, found once: the exact groups, the near pairs and
// the counts of the images that join nothing.
struct JoinSource {
  DuplicateJoinInput join;
  ExactGroups exact;
  std::vector<uint32_t> exactGroupOf;
  size_t images = 0;
};

// Fails as the near search does.
Status findJoins(const std::vector<ImageFingerprint>& prints,
                 const std::vector<size_t>& sceneOf, size_t scenes,
                 int maxDistance, unsigned threads, JoinSource& source) {
  source = JoinSource();
  source.images = prints.size();
  // The near search sees the first of each exact group.
  source.exact = groupExactPrints(prints);
  const ExactGroups& exact = source.exact;
  DuplicateJoinInput& join = source.join;
  join.unitOf = sceneOf;
  join.units = scenes;
  source.exactGroupOf.assign(prints.size(), UINT32_MAX);
  for (size_t g = 0; g < exact.count(); ++g) {
    for (size_t at = exact.starts[g]; at < exact.starts[g + 1]; ++at) {
      source.exactGroupOf[exact.order[at]] = static_cast<uint32_t>(g);
    }
    if (exact.size(g) > 1) {
      join.exactGroups.emplace_back(exact.order.begin() + exact.starts[g],
                                    exact.order.begin() + exact.starts[g + 1]);
    }
  }
  // A pair within one scene never leaks, unless an exact group of its
  // images reaches another scene: split by the exact limit, that group's
  // copies there may leak with the pair's other image.
  std::vector<bool> reachesOut(exact.count(), false);
  for (size_t g = 0; g < exact.count(); ++g) {
    for (size_t at = exact.starts[g] + 1; at < exact.starts[g + 1]; ++at) {
      if (sceneOf[exact.order[at]] != sceneOf[exact.first(g)]) {
        reachesOut[g] = true;
      }
    }
  }
  const std::vector<uint64_t> hashes = exact.hashes(prints);
  threads = std::max(1u, threads);
  std::vector<std::vector<NearImagePair>> found(threads);
  const Status searched = forEachNearPairAnyOrientation(
      hashes, groupOrientedHashes(prints, exact),
      groupCroppedHashes(prints, exact), maxDistance, threads,
      [&](unsigned thread, uint32_t ga, uint32_t gb, int distance,
          Orientation) {
        const uint32_t a = std::min(exact.first(ga), exact.first(gb));
        const uint32_t b = std::max(exact.first(ga), exact.first(gb));
        if (sceneOf[a] != sceneOf[b] || reachesOut[ga] || reachesOut[gb]) {
          found[thread].push_back(NearImagePair{a, b, distance});
        }
      });
  for (auto& part : found) {
    join.nearPairs.insert(join.nearPairs.end(), part.begin(), part.end());
    std::vector<NearImagePair>().swap(part);
  }
  return searched;
}

// The near pairs of `source` that leak between the groups of `result`: a
// pair of first images stands for every pair of their exact groups' images,
// which all lie in the first's group unless the group was split.
std::vector<NearImagePair> leakingPairs(const JoinSource& source,
                                        const DuplicateGroups& result,
                                        std::vector<NearImagePair> kept) {
  if (result.splitExact.empty()) return kept;
  auto split = [&](size_t image) {
    const uint32_t g = result.exactGroupOf[image];
    return g != UINT32_MAX && std::binary_search(result.splitExact.begin(),
                                                 result.splitExact.end(), g);
  };
  kept.clear();
  for (NearImagePair p : source.join.nearPairs) {
    if (p.second < p.first) std::swap(p.first, p.second);
    if (result.groupOf[result.sceneOfImage[p.first]] !=
            result.groupOf[result.sceneOfImage[p.second]] ||
        split(p.first) || split(p.second)) {
      kept.push_back(p);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const NearImagePair& a, const NearImagePair& b) {
              return std::tie(a.first, a.second) < std::tie(b.first, b.second);
            });
  return kept;
}

// The groups of `source` under `maxGroupImages` for near pairs and
// `maxExactImages` for exact groups.
DuplicateGroups joinUnder(JoinSource& source, size_t maxGroupImages,
                          size_t maxExactImages) {
  DuplicateGroups result;
  result.images = source.images;
  result.limit = maxGroupImages;
  result.exactLimit = maxExactImages;
  result.exact = source.exact;
  result.exactGroupOf = source.exactGroupOf;
  result.sceneOfImage = source.join.unitOf;
  result.blank = source.exact.blank.size();
  result.undecodable = source.exact.undecodable.size();
  source.join.maxGroupImages = maxGroupImages;
  source.join.maxExactImages = maxExactImages;
  JoinedGroups joined;
  // The input is made here, every index in range.
  (void)joinDuplicates(source.join, joined);
  for (size_t g : joined.splitExact) {
    result.splitExact.push_back(
        result.exactGroupOf[source.join.exactGroups[g].front()]);
  }
  std::sort(result.splitExact.begin(), result.splitExact.end());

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
  result.keptLeaks = leakingPairs(source, result, std::move(joined.keptLeaks));
  return result;
}

}  // namespace

Status groupScenesByDuplicates(const std::vector<ImageFingerprint>& prints,
                               const std::vector<size_t>& sceneOf,
                               const std::vector<size_t>& sceneSizes,
                               int maxDistance, unsigned threads,
                               DuplicateGroups& groups, size_t maxGroupImages) {
  JoinSource source;
  Status found = findJoins(prints, sceneOf, sceneSizes.size(), maxDistance,
                           threads, source);
  groups =
      found ? joinUnder(source, maxGroupImages, SIZE_MAX) : DuplicateGroups();
  return found;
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

size_t groupOfImage(const DuplicateGroups& groups, size_t image) {
  return groups.groupOf[groups.sceneOfImage[image]];
}

// How many of `images` lie in each group, by group.
std::map<size_t, uint64_t> imagesPerGroup(const DuplicateGroups& groups,
                                          const std::vector<uint32_t>& images) {
  std::map<size_t, uint64_t> count;
  for (uint32_t i : images) ++count[groupOfImage(groups, i)];
  return count;
}

// The pairs of one image from each of `a` and `b` that lie in different
// groups: all of them but those within one group.
uint64_t pairsAcross(const std::map<size_t, uint64_t>& a,
                     const std::map<size_t, uint64_t>& b) {
  uint64_t all = 0, within = 0, sizeB = 0;
  for (const auto& [g, n] : b) sizeB += n;
  for (const auto& [g, n] : a) {
    all += n * sizeB;
    const auto same = b.find(g);
    if (same != b.end()) within += n * same->second;
  }
  return all - within;
}

}  // namespace

uint64_t keptImagePairs(const DuplicateGroups& groups) {
  uint64_t pairs = 0;
  for (const NearImagePair& p : groups.keptLeaks) {
    pairs += pairsAcross(imagesPerGroup(groups, copiesOf(groups, p.first)),
                         imagesPerGroup(groups, copiesOf(groups, p.second)));
  }
  return pairs + keptExactPairs(groups);
}

uint64_t keptExactPairs(const DuplicateGroups& groups) {
  uint64_t pairs = 0;
  for (size_t g : groups.splitExact) {
    const auto count =
        imagesPerGroup(groups, copiesOf(groups, groups.exact.first(g)));
    pairs += pairsAcross(count, count) / 2;
  }
  return pairs;
}

void forEachKeptImagePair(
    const DuplicateGroups& groups,
    const std::function<void(size_t, size_t, int)>& visit) {
  std::vector<std::tuple<uint32_t, uint32_t, int>> pairs;
  auto keep = [&](uint32_t a, uint32_t b, int distance) {
    if (groupOfImage(groups, a) != groupOfImage(groups, b)) {
      pairs.emplace_back(std::min(a, b), std::max(a, b), distance);
    }
  };
  for (const NearImagePair& p : groups.keptLeaks) {
    const std::vector<uint32_t> second = copiesOf(groups, p.second);
    for (uint32_t a : copiesOf(groups, p.first)) {
      for (uint32_t b : second) keep(a, b, p.distance);
    }
  }
  for (size_t g : groups.splitExact) {
    const std::vector<uint32_t> copies =
        copiesOf(groups, groups.exact.first(g));
    for (size_t x = 0; x < copies.size(); ++x) {
      for (size_t y = x + 1; y < copies.size(); ++y) {
        keep(copies[x], copies[y], 0);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [a, b, d] : pairs) visit(a, b, d);
}

size_t keptLeakGroups(const DuplicateGroups& groups) {
  std::vector<bool> reached(groups.groups, false);
  size_t count = 0;
  auto reach = [&](size_t g) {
    if (!reached[g]) {
      reached[g] = true;
      ++count;
    }
  };
  // A group is reached when it holds one image of a pair whose other image
  // lies in another group.
  for (const NearImagePair& p : groups.keptLeaks) {
    const auto a = imagesPerGroup(groups, copiesOf(groups, p.first));
    const auto b = imagesPerGroup(groups, copiesOf(groups, p.second));
    for (const auto* side : {&a, &b}) {
      const auto& other = side == &a ? b : a;
      for (const auto& [g, n] : *side) {
        if (other.size() > 1 || other.begin()->first != g) reach(g);
      }
    }
  }
  for (size_t g : groups.splitExact) {
    for (const auto& [group, n] :
         imagesPerGroup(groups, copiesOf(groups, groups.exact.first(g)))) {
      reach(group);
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
      (groups.exactLimit > groups.limit && groups.exactLimit < groups.images
           ? ", " + std::to_string(groups.exactLimit) + " for exact copies"
           : std::string()) +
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

// Whether the groups, balanced as balanceScenes() balances them, give every
// fold a test share within 2 points of 1/folds.
bool sharesClose(const DuplicateGroups& groups, int folds,
                 std::optional<uint64_t> seed) {
  if (groups.groups < static_cast<size_t>(folds)) return false;
  std::vector<size_t> test(static_cast<size_t>(folds), 0);
  const std::vector<int> fold = balanceScenes(groups.groupImages, folds, seed);
  for (size_t g = 0; g < groups.groups; ++g) {
    test[static_cast<size_t>(fold[g])] += groups.groupImages[g];
  }
  // |test/images - 1/folds| <= 2/100, in integers.
  const uint64_t images = groups.images, k = static_cast<uint64_t>(folds);
  for (size_t t : test) {
    const uint64_t scaled = 100 * k * t, target = 100 * images;
    const uint64_t off = scaled > target ? scaled - target : target - scaled;
    if (off > 2 * k * images) return false;
  }
  return true;
}

// Tries the limits below `from`, down by steps of 0.7 to 1, and keeps in
// `groups` the first whose groups (`joinAt` of the limit) `accept` takes;
// returns whether one did.
bool firstLowerLimit(size_t from,
                     const std::function<DuplicateGroups(size_t)>& joinAt,
                     const std::function<bool(const DuplicateGroups&)>& accept,
                     DuplicateGroups& groups) {
  for (size_t limit = from * 7 / 10; limit >= 1; limit = limit * 7 / 10) {
    DuplicateGroups smaller = joinAt(limit);
    if (accept(smaller)) {
      groups = std::move(smaller);
      return true;
    }
  }
  return false;
}

// The default limits when the first ones left pairs apart and miss: the
// largest, by steps of 0.7, whose groups let every fold come within 2
// points of its share.  The near limit goes down first, from half of one
// fold's share, with exact copies joined as far as a fold holds them; then,
// when no near limit is enough, the exact limit goes down from there, the
// near limit never above it.  None: the first limits after all.
// Only limits that left pairs apart are lowered, so joins within them stay
// as they were.
void lowerDefaultLimits(JoinSource& source, int folds,
                        std::optional<uint64_t> seed, DuplicateGroups& groups) {
  const size_t nearLimit = groups.limit, exactLimit = groups.exactLimit;
  auto close = [&](const DuplicateGroups& g) {
    return sharesClose(g, folds, seed);
  };
  if (firstLowerLimit(
          nearLimit,
          [&](size_t limit) { return joinUnder(source, limit, exactLimit); },
          close, groups)) {
    return;
  }
  firstLowerLimit(
      exactLimit,
      [&](size_t limit) {
        return joinUnder(source, std::min(nearLimit, limit), limit);
      },
      close, groups);
}

// What lowering the near limit for class balance weighs: each class's
// share of all images, and the classes by falling share.
struct ClassBalance {
  std::vector<double> share;
  std::vector<size_t> byShare;
  size_t images = 0;
  int folds = 1;
};

ClassBalance classBalanceOf(const SceneKeys& keys, int folds) {
  ClassBalance balance;
  std::vector<size_t> count(keys.classes, 0);
  for (const SceneClasses& scene : keys.classesOfScene) {
    for (const ClassImages& c : scene) {
      count[c.cls] += c.images;
      balance.images += c.images;
    }
  }
  for (size_t c : count) {
    balance.share.push_back(
        static_cast<double>(c) /
        static_cast<double>(std::max<size_t>(balance.images, 1)));
  }
  balance.byShare.resize(keys.classes);
  std::iota(balance.byShare.begin(), balance.byShare.end(), size_t{0});
  std::stable_sort(
      balance.byShare.begin(), balance.byShare.end(),
      [&](size_t a, size_t b) { return balance.share[a] > balance.share[b]; });
  balance.folds = folds;
  return balance;
}

// Returns the least largest class-share deviation (a fraction) of a fold
// that holds `group`, whatever else it holds, with a test share at most 2
// points above 1/folds: a class of the group is at least its count over
// the largest such fold, and at most that with every other image of the
// fold in it.
double forcedDeviation(const SceneClasses& group, const ClassBalance& balance) {
  size_t images = 0;
  for (const ClassImages& c : group) images += c.images;
  const double largest =
      std::floor(static_cast<double>(balance.images) *
                 (1.0 / static_cast<double>(balance.folds) + 0.02));
  const double test = std::max(largest, static_cast<double>(images));
  const double others = test - static_cast<double>(images);
  double worst = 0;
  auto weigh = [&](size_t cls, size_t count) {
    const double least = static_cast<double>(count) / test;
    const double most = (static_cast<double>(count) + others) / test;
    const double p = balance.share[cls];
    worst = std::max({worst, least - p, p - most});
  };
  for (const ClassImages& c : group) weigh(c.cls, c.images);
  // Of the classes the group lacks, the largest is the farthest off.
  for (size_t cls : balance.byShare) {
    if (std::none_of(group.begin(), group.end(),
                     [&](const ClassImages& c) { return c.cls == cls; })) {
      weigh(cls, 0);
      break;
    }
  }
  return worst;
}

double mostForced(const SceneKeys& keys, const DuplicateGroups& groups,
                  const ClassBalance& balance) {
  double most = 0;
  for (const SceneClasses& g : groupClasses(keys.classesOfScene, groups)) {
    most = std::max(most, forcedDeviation(g, balance));
  }
  return most;
}

// The largest class-share deviation of the stratified folds of `groups`,
// in tenths of a point.
uint64_t stratifiedDeviation(const SceneKeys& keys,
                             const DuplicateGroups& groups, int folds,
                             std::optional<uint64_t> seed) {
  const std::vector<SceneClasses> classes =
      groupClasses(keys.classesOfScene, groups);
  const std::vector<uint64_t> deviations = largestShareDeviations(
      classes, keys.classes, stratifyScenes(classes, keys.classes, folds, seed),
      folds);
  return *std::max_element(deviations.begin(), deviations.end());
}

// With classes, lowers the near limit further, by steps of 0.7, while the
// stratified folds of the groups have a class share more than 1.5 times as
// far off as the scenes' own stratified folds: the largest limit under which
// they do not and every fold still comes within 2 points of its share.  A
// limit under which a group alone forces its fold's class shares that far
// off (or further than exact copies alone force them) is passed over
// without a search.  None: the limits as they were.
void lowerForClasses(JoinSource& source, const SceneKeys& keys, int folds,
                     std::optional<uint64_t> seed, DuplicateGroups& groups) {
  const ClassBalance balance = classBalanceOf(keys, folds);
  const std::vector<uint64_t> plain = largestShareDeviations(
      keys.classesOfScene, keys.classes,
      stratifyScenes(keys.classesOfScene, keys.classes, folds, seed), folds);
  // 1.5 times, in tenths of a point.
  const uint64_t allowed =
      *std::max_element(plain.begin(), plain.end()) * 3 / 2;
  const double exactForced =
      mostForced(keys, joinUnder(source, 1, groups.exactLimit), balance);
  auto fits = [&](const DuplicateGroups& tried) {
    const double forced = mostForced(keys, tried, balance);
    if (forced > exactForced && forced * 1000 > static_cast<double>(allowed)) {
      return false;
    }
    return stratifiedDeviation(keys, tried, folds, seed) <= allowed;
  };
  if (fits(groups)) return;
  const size_t exactLimit = groups.exactLimit;
  firstLowerLimit(
      groups.limit,
      [&](size_t limit) { return joinUnder(source, limit, exactLimit); },
      [&](const DuplicateGroups& g) {
        return sharesClose(g, folds, seed) && fits(g);
      },
      groups);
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
  JoinSource source;
  if (Status found = findJoins(prints, keys.sceneOfImage, sizes.size(),
                               maxDistance, threads, source);
      !found) {
    return found;
  }
  const size_t nearLimit = groupImageLimit(share, prints.size());
  // Exact copies across training and test data are worse leaks than near
  // pairs: they are joined as far as one fold holds them, whatever the near
  // limit below that.
  const size_t exactLimit =
      exactGroupImageLimit(nearLimit, folds, prints.size());
  groups = joinUnder(source, nearLimit, exactLimit);
  if (!maxGroupShare &&
      (!groups.keptLeaks.empty() || !groups.splitExact.empty()) &&
      !sharesClose(groups, folds, seed)) {
    lowerDefaultLimits(source, folds, seed, groups);
  }
  if (!maxGroupShare && !keys.classesOfScene.empty() &&
      (!groups.keptLeaks.empty() || !groups.splitExact.empty())) {
    lowerForClasses(source, keys, folds, seed, groups);
  }
  if (groups.groups < static_cast<size_t>(folds)) {
    // Exact copies that one fold cannot hold are joined whole:
    // when they alone leave too few groups, no -hamming or -maxGroupShare
    // can help.
    const bool exactAlone =
        joinUnder(source, 1, exactLimit).groups < static_cast<size_t>(folds);
    return Status::failure(
        "cannot make " + foldsText(folds) + ": the " +
        auditCount(sizes.size(), "scene", "scenes") +
        " of the image sequence make only " +
        auditCount(groups.groups, "group", "groups") +
        " once scenes with exact or near duplicate images (" +
        joinDistanceText(maxDistance) +
        ") are joined, and one fold needs at least one group (" +
        largestGroupText(groups, names) +
        (exactAlone ? "); exact copies more than a fold holds are joined "
                      "whole, so only fewer folds or scenes that share no "
                      "image help"
                    : "); a smaller -hamming or -maxGroupShare joins fewer"));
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
