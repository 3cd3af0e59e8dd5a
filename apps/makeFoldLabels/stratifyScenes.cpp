#include "stratifyScenes.h"

#include <algorithm>
#include <cmath>

#include "makeFoldLabels.h"

namespace {

// Products of counts need more than 64 bits; GCC and Clang have these.
__extension__ typedef unsigned __int128 Wide;

// Returns floor(sqrt(x)) for x below 2^100.  The double square root is only a
// first guess: the corrections make the result exact however it was rounded.
uint64_t wholeSqrt(Wide x) {
  uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
  while (static_cast<Wide>(root) * root > x) --root;
  while (static_cast<Wide>(root + 1) * (root + 1) <= x) ++root;
  return root;
}

// Returns floor(2^32 sqrt(spread) / total).  For a class with `total` images,
// of which fold k holds n_k, spread = folds * sum(n_k^2) - (sum n_k)^2, and
// sqrt(spread) / total is folds times the standard deviation of the class's
// shares n_k / total over the folds.  spread < folds * total^2 and
// total < 2^32, so floor(spread * 2^64 / total^2) is put together from the
// quotient and the remainder without overflow.
uint64_t spreadTerm(Wide spread, uint64_t total) {
  const Wide square = static_cast<Wide>(total) * total;
  const Wide quotient = spread / square;
  const Wide remainder = spread % square;
  return wholeSqrt((quotient << 64) + (remainder << 64) / square);
}

// A fold's largest class-share deviation as the fraction over / images:
// the largest |n_c * all - total_c * images| over the classes, where the fold
// holds `images` test images, n_c of class c, and all images of the whole,
// total_c of c (the deviation is this / all).  Compared exactly by cross
// multiplication; a fold without images deviates by 0.
struct Deviation {
  Wide over = 0;
  uint64_t images = 1;
  bool operator<(const Deviation& other) const {
    return over * other.images < other.over * images;
  }
};

Deviation foldDeviation(const uint32_t* counts, size_t classes,
                        uint64_t foldImages, uint64_t all,
                        const std::vector<uint64_t>& total) {
  Deviation deviation;
  if (foldImages == 0) return deviation;
  deviation.images = foldImages;
  for (size_t c = 0; c < classes; ++c) {
    const Wide inFold = static_cast<Wide>(counts[c]) * all;
    const Wide whole = static_cast<Wide>(total[c]) * foldImages;
    deviation.over = std::max(deviation.over,
                              inFold > whole ? inFold - whole : whole - inFold);
  }
  return deviation;
}

// The work of one refinement pass above which none is made, so that a run
// with very many scenes, folds and classes stays within seconds.
constexpr Wide kRefineBudget = Wide{1} << 31;
constexpr int kRefinePasses = 20;

// After the greedy assignment: scene by scene, in the same order, a scene
// moves to the first other fold where the folds' largest class-share
// deviation gets smaller while the gap between the largest and the smallest
// fold does not grow, or the deviation stays and the gap shrinks.  Each move
// makes the pair (deviation, gap) smaller, so the passes end; they also end
// after kRefinePasses.  No fold is left without a scene.
void refine(const std::vector<SceneClasses>& scenes,
            const std::vector<size_t>& order, size_t classes, uint64_t all,
            const std::vector<uint64_t>& total, std::vector<uint32_t>& counts,
            std::vector<uint64_t>& foldImages, std::vector<int>& foldOf) {
  const size_t foldCount = foldImages.size();
  if (static_cast<Wide>(scenes.size()) * foldCount * (classes + foldCount) >
      kRefineBudget) {
    return;
  }
  std::vector<size_t> foldScenes(foldCount, 0);
  for (int fold : foldOf) ++foldScenes[static_cast<size_t>(fold)];
  std::vector<Deviation> deviation(foldCount);
  for (size_t k = 0; k < foldCount; ++k) {
    deviation[k] =
        foldDeviation(&counts[k * classes], classes, foldImages[k], all, total);
  }
  auto move = [&](size_t scene, size_t from, size_t to) {
    for (const ClassImages& part : scenes[scene]) {
      counts[from * classes + part.cls] -= static_cast<uint32_t>(part.images);
      counts[to * classes + part.cls] += static_cast<uint32_t>(part.images);
      foldImages[from] -= part.images;
      foldImages[to] += part.images;
    }
  };
  // The largest deviation and the size gap, with folds `a` and `b` at
  // deviations `da` and `db` instead of their own.
  auto measure = [&](size_t a, const Deviation& da, size_t b,
                     const Deviation& db) {
    Deviation largest;
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t k = 0; k < foldCount; ++k) {
      const Deviation& d = k == a ? da : k == b ? db : deviation[k];
      if (largest < d) largest = d;
      low = std::min(low, foldImages[k]);
      high = std::max(high, foldImages[k]);
    }
    return std::make_pair(largest, high - low);
  };
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    bool moved = false;
    for (size_t scene : order) {
      const size_t from = static_cast<size_t>(foldOf[scene]);
      if (foldScenes[from] == 1) continue;
      const auto [nowLargest, nowGap] =
          measure(from, deviation[from], from, deviation[from]);
      for (size_t to = 0; to < foldCount; ++to) {
        if (to == from) continue;
        move(scene, from, to);
        const Deviation fromDeviation = foldDeviation(
            &counts[from * classes], classes, foldImages[from], all, total);
        const Deviation toDeviation = foldDeviation(
            &counts[to * classes], classes, foldImages[to], all, total);
        const auto [largest, gap] =
            measure(from, fromDeviation, to, toDeviation);
        const bool better = (largest < nowLargest && gap <= nowGap) ||
                            (!(nowLargest < largest) && gap < nowGap);
        if (better) {
          deviation[from] = fromDeviation;
          deviation[to] = toDeviation;
          --foldScenes[from];
          ++foldScenes[to];
          foldOf[scene] = static_cast<int>(to);
          moved = true;
          break;
        }
        move(scene, to, from);
      }
    }
    if (!moved) break;
  }
}

}  // namespace

std::vector<int> stratifyScenes(const std::vector<SceneClasses>& scenes,
                                size_t classes, int folds,
                                std::optional<uint64_t> seed) {
  if (folds < 1) return {};
  const size_t foldCount = static_cast<size_t>(folds);
  if (classes > kMaxStratifiedCells / foldCount) return {};
  std::vector<uint64_t> total(classes, 0);
  uint64_t images = 0;
  // How unevenly each scene spreads over the classes: its count vector's
  // variance times classes^2, classes * sum(x^2) - (sum x)^2, exactly.
  std::vector<Wide> unevenness(scenes.size());
  for (size_t s = 0; s < scenes.size(); ++s) {
    Wide sum = 0, squares = 0;
    for (const ClassImages& part : scenes[s]) {
      if (part.cls >= classes || part.images > kMaxStratifiedImages - images) {
        return {};
      }
      images += part.images;
      total[part.cls] += part.images;
      sum += part.images;
      squares += static_cast<Wide>(part.images) * part.images;
    }
    unevenness[s] = classes * squares - sum * sum;
  }
  std::vector<size_t> order = shuffledScenes(scenes.size(), seed);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return unevenness[a] > unevenness[b];
  });

  // counts[fold * classes + class]: test images of the class in the fold.
  std::vector<uint32_t> counts(foldCount * classes, 0);
  std::vector<uint64_t> squares(classes, 0);  // sum over folds of counts^2
  std::vector<uint64_t> placed(classes, 0);   // sum over folds of counts
  std::vector<uint64_t> term(classes, 0);     // spreadTerm() of each class
  Wide score = 0;                             // the sum of the terms
  std::vector<uint64_t> foldImages(foldCount, 0);
  std::vector<int> foldOf(scenes.size(), 0);
  const Wide foldsWide = foldCount;
  // 10^-8 in the mean's units, times 10^5.
  const Wide closeEnough =
      (static_cast<Wide>(classes) * foldCount << 32) / 1000;
  for (size_t s : order) {
    const SceneClasses& scene = scenes[s];
    // Only the scene's classes change with its fold: the rest of the score
    // is the same for every candidate.
    Wide rest = score;
    for (const ClassImages& part : scene) rest -= term[part.cls];
    size_t best = 0;
    Wide bestScore = 0;
    for (size_t fold = 0; fold < foldCount; ++fold) {
      Wide candidate = rest;
      for (const ClassImages& part : scene) {
        const Wide n = counts[fold * classes + part.cls];
        const Wide m = part.images;
        const Wide sumOfSquares = squares[part.cls] + 2 * n * m + m * m;
        const Wide sum = placed[part.cls] + m;
        candidate +=
            spreadTerm(foldsWide * sumOfSquares - sum * sum, total[part.cls]);
      }
      // A score that exceeds the best by at most 10^-5 of it plus 10^-8 (in
      // the mean's units: score / (classes * folds * 2^32)) counts as even,
      // as numpy's isclose() has it for the usual implementation; then the
      // smaller fold wins.  Only a strictly smaller fold replaces the best,
      // so full ties go to the lowest fold.
      if (fold == 0 || candidate < bestScore ||
          (100000 * (candidate - bestScore) <= bestScore + closeEnough &&
           foldImages[fold] < foldImages[best])) {
        best = fold;
        bestScore = candidate;
      }
    }
    foldOf[s] = static_cast<int>(best);
    for (const ClassImages& part : scene) {
      uint32_t& n = counts[best * classes + part.cls];
      squares[part.cls] +=
          2 * uint64_t{n} * part.images + uint64_t{part.images} * part.images;
      n += static_cast<uint32_t>(part.images);
      placed[part.cls] += part.images;
      const Wide spread =
          foldsWide * squares[part.cls] -
          static_cast<Wide>(placed[part.cls]) * placed[part.cls];
      score -= term[part.cls];
      term[part.cls] = spreadTerm(spread, total[part.cls]);
      score += term[part.cls];
      foldImages[best] += part.images;
    }
  }
  refine(scenes, order, classes, images, total, counts, foldImages, foldOf);
  return foldOf;
}

std::vector<uint64_t> largestShareDeviations(
    const std::vector<SceneClasses>& scenes, size_t classes,
    const std::vector<int>& foldOf, int folds) {
  const size_t foldCount = static_cast<size_t>(std::max(folds, 0));
  std::vector<uint64_t> deviation(foldCount, 0);
  if (foldCount == 0 || classes > kMaxStratifiedCells / foldCount) {
    return deviation;
  }
  std::vector<uint64_t> counts(foldCount * classes, 0);
  std::vector<uint64_t> total(classes, 0);
  std::vector<uint64_t> foldImages(foldCount, 0);
  uint64_t images = 0;
  for (size_t s = 0; s < scenes.size() && s < foldOf.size(); ++s) {
    const size_t fold = static_cast<size_t>(foldOf[s]);
    for (const ClassImages& part : scenes[s]) {
      counts[fold * classes + part.cls] += part.images;
      total[part.cls] += part.images;
      foldImages[fold] += part.images;
      images += part.images;
    }
  }
  for (size_t fold = 0; fold < foldCount; ++fold) {
    if (foldImages[fold] == 0) continue;
    // |n / foldImages - total / images| = difference / (foldImages * images),
    // in tenths of a point: 1000 times that, rounded half up.
    Wide largest = 0;
    for (size_t c = 0; c < classes; ++c) {
      const Wide inFold =
          static_cast<Wide>(counts[fold * classes + c]) * images;
      const Wide overall = static_cast<Wide>(total[c]) * foldImages[fold];
      largest = std::max(
          largest, inFold > overall ? inFold - overall : overall - inFold);
    }
    const Wide whole = static_cast<Wide>(foldImages[fold]) * images;
    deviation[fold] =
        static_cast<uint64_t>((2000 * largest + whole) / (2 * whole));
  }
  return deviation;
}
