#include "folds/stratifyScenes.h"

#include <algorithm>
#include <cmath>

#include "folds/sceneFolds.h"

namespace tobrik {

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

// One assignment of the scenes and what it puts in each fold.
struct Folds {
  std::vector<uint32_t> counts;  // [fold * classes + class]: test images
  std::vector<uint64_t> foldImages;
  std::vector<int> foldOf;
};

// What the folds are judged by: the largest class-share deviation, then the
// gap between the largest and the smallest fold, in images.
struct Quality {
  Deviation largest;
  uint64_t gap = 0;
  bool operator<(const Quality& other) const {
    if (largest < other.largest) return true;
    if (other.largest < largest) return false;
    return gap < other.gap;
  }
};

Quality qualityOf(const Folds& folds, size_t classes, uint64_t all,
                  const std::vector<uint64_t>& total) {
  Quality quality;
  uint64_t low = UINT64_MAX, high = 0;
  for (size_t k = 0; k < folds.foldImages.size(); ++k) {
    const Deviation d = foldDeviation(&folds.counts[k * classes], classes,
                                      folds.foldImages[k], all, total);
    if (quality.largest < d) quality.largest = d;
    low = std::min(low, folds.foldImages[k]);
    high = std::max(high, folds.foldImages[k]);
  }
  quality.gap = high - low;
  return quality;
}

// The order in which run `run` breaks an exact tie between folds for a
// scene: a fixed mix of the three numbers (SplitMix64's finaliser), the
// same on every platform.
uint64_t tieRank(uint64_t run, uint64_t scene, uint64_t fold) {
  uint64_t z = run * 0x9E3779B97F4A7C15u ^ scene * 0xBF58476D1CE4E5B9u ^
               (fold + 1) * 0x94D049BB133111EBu;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// The greedy pass of the header's rule.  Run 0 is the rule as written.  The
// other runs differ only where two folds score exactly the same (folds that
// mirror each other for the scene's classes, very common early on): an odd
// run takes the fold that tieRank() puts first, whatever the folds hold; an
// even one takes the fold with fewer images, and tieRank() among equal ones.
// Mirror-image choices are equally good when made but lead to different
// ends, so several runs give the search below different places to start.
Folds greedy(const std::vector<SceneClasses>& scenes,
             const std::vector<size_t>& order, size_t classes, size_t foldCount,
             const std::vector<uint64_t>& total, uint64_t run) {
  Folds folds;
  folds.counts.assign(foldCount * classes, 0);
  folds.foldImages.assign(foldCount, 0);
  folds.foldOf.assign(scenes.size(), 0);
  std::vector<uint32_t>& counts = folds.counts;
  std::vector<uint64_t>& foldImages = folds.foldImages;
  std::vector<uint64_t> squares(classes, 0);  // sum over folds of counts^2
  std::vector<uint64_t> placed(classes, 0);   // sum over folds of counts
  std::vector<uint64_t> term(classes, 0);     // spreadTerm() of each class
  Wide score = 0;                             // the sum of the terms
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
      // so full ties go to the lowest fold in run 0.
      bool wins;
      if (fold == 0 || candidate < bestScore) {
        wins = true;
      } else if (run > 0 && candidate == bestScore &&
                 (run % 2 == 1 || foldImages[fold] == foldImages[best])) {
        wins = tieRank(run, s, fold) < tieRank(run, s, best);
      } else {
        wins = 100000 * (candidate - bestScore) <= bestScore + closeEnough &&
               foldImages[fold] < foldImages[best];
      }
      if (wins) {
        best = fold;
        bestScore = candidate;
      }
    }
    folds.foldOf[s] = static_cast<int>(best);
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
  return folds;
}

// What improve() makes smaller first.
enum class Aim {
  kDeviation,  // the largest deviation, then the gap, the gap kept in bounds
  kGap,        // the gap, then the largest deviation, kept in bounds
};

// Local search from a greedy end: each step makes the one change that
// lowers (largest deviation, gap), or under kGap (gap, largest deviation),
// the most, among moving one scene to another fold and swapping two scenes
// of different folds, where one of the folds is the one with the largest
// deviation, the largest or the smallest fold (only such a change can lower
// either figure).  No change may leave a fold without a scene, take the gap
// above `gapLimit` or the largest deviation above `deviationLimit`.  Each
// step makes the pair smaller, so the search ends; it also ends once it has
// looked at `work` changes, so that the time it takes is bounded whatever
// the number of scenes (a step is finished with the best change seen).
class LocalSearch {
 public:
  LocalSearch(const std::vector<SceneClasses>& scenes,
              const std::vector<uint64_t>& sceneImages, size_t classes,
              uint64_t all, const std::vector<uint64_t>& total, Folds& folds,
              Aim aim, uint64_t gapLimit, const Deviation& deviationLimit,
              uint64_t work)
      : scenes_(scenes),
        sceneImages_(sceneImages),
        classes_(classes),
        all_(all),
        total_(total),
        counts_(folds.counts),
        foldImages_(folds.foldImages),
        foldOf_(folds.foldOf),
        foldCount_(folds.foldImages.size()),
        sceneCount_(scenes.size()),
        aim_(aim),
        gapLimit_(gapLimit),
        deviationLimit_(deviationLimit),
        work_(work),
        top_(std::min<size_t>(3, foldCount_)) {}

  void run() {
    if (foldCount_ < 2) return;
    start();
    while (work_ > 0) {
      // A step's own cost: the orders of the folds, the worst fold's class,
      // the lists changed and the two folds' deviations after the change
      // (with nearly a class per scene, the classes are what costs).
      work_ -= std::min<uint64_t>(
          work_, 3 * foldCount_ + sceneCount_ / foldCount_ + 3 * classes_);
      orderFolds();
      findWorstClass();
      best_ = Quality{deviation_[worst_],
                      foldImages_[byMost_[0]] - foldImages_[byFewest_[0]]};
      bestX_ = bestY_ = 0;
      bestA_ = bestB_ = kNone;
      lookAtChanges();
      if (bestA_ == kNone && bestB_ == kNone) break;
      makeBestChange();
    }
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // The scenes per fold, each fold's deviation and its scenes by size.
  void start() {
    foldScenes_.assign(foldCount_, 0);
    for (int fold : foldOf_) ++foldScenes_[static_cast<size_t>(fold)];
    deviation_.resize(foldCount_);
    for (size_t k = 0; k < foldCount_; ++k) {
      deviation_[k] = deviationOf(k, foldImages_[k]);
    }
    byDeviation_.resize(foldCount_);
    byMost_.resize(foldCount_);
    byFewest_.resize(foldCount_);
    scenesBySize_.resize(foldCount_);
    for (size_t scene = 0; scene < sceneCount_; ++scene) {
      scenesBySize_[static_cast<size_t>(foldOf_[scene])].emplace_back(
          sceneImages_[scene], scene);
    }
    for (auto& list : scenesBySize_) std::sort(list.begin(), list.end());
  }

  Deviation deviationOf(size_t fold, uint64_t images) const {
    return foldDeviation(&counts_[fold * classes_], classes_, images, all_,
                         total_);
  }

  void shift(size_t scene, size_t from, size_t to) {
    for (const ClassImages& part : scenes_[scene]) {
      counts_[from * classes_ + part.cls] -= static_cast<uint32_t>(part.images);
      counts_[to * classes_ + part.cls] += static_cast<uint32_t>(part.images);
    }
    foldImages_[from] -= sceneImages_[scene];
    foldImages_[to] += sceneImages_[scene];
  }

  uint64_t classImages(size_t scene, size_t cls) const {
    for (const ClassImages& part : scenes_[scene]) {
      if (part.cls == cls) return part.images;
    }
    return 0;
  }

  Deviation difference(uint64_t inClass, uint64_t cls, uint64_t images) const {
    const Wide inFold = static_cast<Wide>(inClass) * all_;
    const Wide whole = static_cast<Wide>(total_[cls]) * images;
    return Deviation{inFold > whole ? inFold - whole : whole - inFold, images};
  }

  void relist(size_t scene, size_t from, size_t to) {
    const std::pair<uint64_t, size_t> entry(sceneImages_[scene], scene);
    auto& source = scenesBySize_[from];
    source.erase(std::lower_bound(source.begin(), source.end(), entry));
    auto& target = scenesBySize_[to];
    target.insert(std::lower_bound(target.begin(), target.end(), entry), entry);
  }

  // The three first folds by deviation, by most and by fewest images: the
  // folds other than the two a change touches are among them.
  void orderFolds() {
    for (size_t k = 0; k < foldCount_; ++k) {
      byDeviation_[k] = byMost_[k] = byFewest_[k] = k;
    }
    const auto top = static_cast<std::ptrdiff_t>(top_);
    std::partial_sort(byDeviation_.begin(), byDeviation_.begin() + top,
                      byDeviation_.end(), [&](size_t a, size_t b) {
                        if (deviation_[b] < deviation_[a]) return true;
                        return !(deviation_[a] < deviation_[b]) && a < b;
                      });
    std::partial_sort(byMost_.begin(), byMost_.begin() + top, byMost_.end(),
                      [&](size_t a, size_t b) {
                        return foldImages_[a] != foldImages_[b]
                                   ? foldImages_[a] > foldImages_[b]
                                   : a < b;
                      });
    std::partial_sort(byFewest_.begin(), byFewest_.begin() + top,
                      byFewest_.end(), [&](size_t a, size_t b) {
                        return foldImages_[a] != foldImages_[b]
                                   ? foldImages_[a] < foldImages_[b]
                                   : a < b;
                      });
    worst_ = byDeviation_[0];
  }

  // The class that gives the worst fold its deviation: a change that lowers
  // the largest deviation must lower this cell, a test in O(1).
  void findWorstClass() {
    worstClass_ = 0;
    for (size_t c = 0; c < classes_; ++c) {
      if (difference(counts_[worst_ * classes_ + worstClass_], worstClass_,
                     foldImages_[worst_]) <
          difference(counts_[worst_ * classes_ + c], c, foldImages_[worst_])) {
        worstClass_ = c;
      }
    }
  }

  // The gap between the largest and the smallest fold once fold x holds nx
  // and fold y ny images.
  uint64_t gapWith(size_t x, size_t y, uint64_t nx, uint64_t ny) const {
    uint64_t high = std::max(nx, ny), low = std::min(nx, ny);
    for (size_t i = 0; i < top_; ++i) {
      if (byMost_[i] != x && byMost_[i] != y) {
        high = std::max(high, foldImages_[byMost_[i]]);
        break;
      }
    }
    for (size_t i = 0; i < top_; ++i) {
      if (byFewest_[i] != x && byFewest_[i] != y) {
        low = std::min(low, foldImages_[byFewest_[i]]);
        break;
      }
    }
    return high - low;
  }

  // Whether the change, touching the worst fold, can beat the best by its
  // worst cell alone (the cell's deviation after the change).
  bool worstCellAllows(size_t x, size_t a, size_t b, uint64_t nx, uint64_t ny,
                       uint64_t gap) const {
    const uint64_t n = counts_[worst_ * classes_ + worstClass_];
    const uint64_t out = a == kNone ? 0 : classImages(a, worstClass_);
    const uint64_t in = b == kNone ? 0 : classImages(b, worstClass_);
    const Deviation cell = x == worst_
                               ? difference(n - out + in, worstClass_, nx)
                               : difference(n + out - in, worstClass_, ny);
    if (deviationLimit_ < cell) return false;
    if (aim_ == Aim::kDeviation) {
      if (best_.largest < cell) return false;
      return cell < best_.largest || gap < best_.gap;
    }
    return gap != best_.gap || cell < best_.largest;
  }

  // The largest deviation over the folds other than x and y.
  Deviation largestBesides(size_t x, size_t y) const {
    for (size_t i = 0; i < top_; ++i) {
      if (byDeviation_[i] != x && byDeviation_[i] != y) {
        return deviation_[byDeviation_[i]];
      }
    }
    return Deviation();
  }

  // Scene a (or none) from fold x to fold y, scene b (or none) from y to x:
  // kept as the best change when it beats it.
  void consider(size_t x, size_t y, size_t a, size_t b) {
    if (work_ > 0) --work_;  // the loops stop at 0, between two scenes
    const uint64_t outOfX = a == kNone ? 0 : sceneImages_[a];
    const uint64_t outOfY = b == kNone ? 0 : sceneImages_[b];
    if ((b == kNone && foldScenes_[x] == 1) ||
        (a == kNone && foldScenes_[y] == 1)) {
      return;
    }
    const uint64_t nx = foldImages_[x] - outOfX + outOfY;
    const uint64_t ny = foldImages_[y] + outOfX - outOfY;
    const uint64_t gap = gapWith(x, y, nx, ny);
    if (gap > gapLimit_) return;
    if (aim_ == Aim::kGap && gap > best_.gap) return;
    if (x == worst_ || y == worst_) {
      if (!worstCellAllows(x, a, b, nx, ny, gap)) return;
    } else if (gap >= best_.gap) {
      return;  // the largest deviation stays: only the gap can improve
    }
    Deviation largest = largestBesides(x, y);
    if (aim_ == Aim::kDeviation && best_.largest < largest) return;
    work_ -= std::min<uint64_t>(work_, classes_);  // two folds' deviations
    if (a != kNone) shift(a, x, y);
    if (b != kNone) shift(b, y, x);
    const Deviation dx = deviationOf(x, nx);
    const Deviation dy = deviationOf(y, ny);
    if (a != kNone) shift(a, y, x);
    if (b != kNone) shift(b, x, y);
    if (largest < dx) largest = dx;
    if (largest < dy) largest = dy;
    if (deviationLimit_ < largest) return;
    const bool better =
        aim_ == Aim::kDeviation
            ? Quality{largest, gap} < best_
            : gap < best_.gap || (gap == best_.gap && largest < best_.largest);
    if (better) {
      best_ = Quality{largest, gap};
      bestX_ = x;
      bestY_ = y;
      bestA_ = a;
      bestB_ = b;
    }
  }

  // A change that takes d images more from fold y to fold x than back
  // leaves the two |N_x - N_y + 2d| apart, so with the scenes of each fold
  // in order of size, only those in a window of sizes need a look.
  // Considers scene `a` (or none, of no images) of fold x swapped with
  // every scene of fold y that the window lets through.
  void withSceneOf(size_t x, size_t y, size_t a, uint64_t outOfX) {
    if (work_ > 0) --work_;
    const int64_t bound = static_cast<int64_t>(
        aim_ == Aim::kDeviation ? gapLimit_ : std::min(gapLimit_, best_.gap));
    const int64_t apart = static_cast<int64_t>(foldImages_[x]) -
                          static_cast<int64_t>(foldImages_[y]);
    // sizes s with |apart + 2 (s - outOfX)| <= bound
    const int64_t lowTwice = -bound - apart, highTwice = bound - apart;
    const int64_t low = static_cast<int64_t>(outOfX) +
                        (lowTwice >= 0 ? (lowTwice + 1) / 2 : -(-lowTwice / 2));
    const int64_t high =
        static_cast<int64_t>(outOfX) +
        (highTwice >= 0 ? highTwice / 2 : -((-highTwice + 1) / 2));
    if (high < 1 || low > high) return;
    const auto& list = scenesBySize_[y];
    auto it = std::lower_bound(
        list.begin(), list.end(),
        std::make_pair(static_cast<uint64_t>(std::max<int64_t>(low, 1)),
                       size_t{0}));
    for (; it != list.end() && it->first <= static_cast<uint64_t>(high) &&
           work_ > 0;
         ++it) {
      consider(x, y, a, it->second);
    }
  }

  // Every move and swap out of the worst, the largest and the smallest fold.
  void lookAtChanges() {
    const size_t focus[3] = {worst_, byMost_[0], byFewest_[0]};
    for (size_t f = 0; f < 3 && work_ > 0; ++f) {
      const size_t x = focus[f];
      if ((f > 0 && x == focus[0]) || (f > 1 && x == focus[1])) continue;
      for (const auto& [size, a] : scenesBySize_[x]) {
        if (work_ == 0) break;
        for (size_t y = 0; y < foldCount_ && work_ > 0; ++y) {
          if (y == x) continue;
          consider(x, y, a, kNone);
          withSceneOf(x, y, a, size);
        }
      }
      for (size_t y = 0; y < foldCount_ && work_ > 0; ++y) {
        if (y != x) withSceneOf(x, y, kNone, 0);
      }
    }
  }

  void move(size_t scene, size_t from, size_t to) {
    if (scene == kNone) return;
    relist(scene, from, to);
    shift(scene, from, to);
    foldOf_[scene] = static_cast<int>(to);
    --foldScenes_[from];
    ++foldScenes_[to];
  }

  // A move is scene A from X to Y; a swap also takes scene B from Y to X.
  void makeBestChange() {
    move(bestA_, bestX_, bestY_);
    move(bestB_, bestY_, bestX_);
    for (size_t k : {bestX_, bestY_}) {
      deviation_[k] = deviationOf(k, foldImages_[k]);
    }
  }

  const std::vector<SceneClasses>& scenes_;
  const std::vector<uint64_t>& sceneImages_;
  const size_t classes_;
  const uint64_t all_;
  const std::vector<uint64_t>& total_;
  std::vector<uint32_t>& counts_;
  std::vector<uint64_t>& foldImages_;
  std::vector<int>& foldOf_;
  const size_t foldCount_, sceneCount_;
  const Aim aim_;
  const uint64_t gapLimit_;
  const Deviation deviationLimit_;
  uint64_t work_;
  const size_t top_;
  std::vector<size_t> foldScenes_;
  std::vector<Deviation> deviation_;
  std::vector<size_t> byDeviation_, byMost_, byFewest_;
  std::vector<std::vector<std::pair<uint64_t, size_t>>> scenesBySize_;
  size_t worst_ = 0, worstClass_ = 0;
  // The best change of the step so far.
  Quality best_;
  size_t bestX_ = 0, bestY_ = 0, bestA_ = kNone, bestB_ = kNone;
};

void improve(const std::vector<SceneClasses>& scenes,
             const std::vector<uint64_t>& sceneImages, size_t classes,
             uint64_t all, const std::vector<uint64_t>& total, Folds& folds,
             Aim aim, uint64_t gapLimit, const Deviation& deviationLimit,
             uint64_t work) {
  LocalSearch(scenes, sceneImages, classes, all, total, folds, aim, gapLimit,
              deviationLimit, work)
      .run();
}

// How many greedy runs are made, at most, and the work they and the search
// may take: a run costs about scenes x folds x classes per scene, the search
// the changes it looks at.  Past the bounds fewer runs are made, down to the
// rule's own (run 0), and the search stops early, so a million images cost
// seconds, not minutes.
constexpr uint64_t kRuns = 24;
constexpr uint64_t kGreedyWork = uint64_t{1} << 30;
constexpr uint64_t kSearchWork = uint64_t{1} << 25;

}  // namespace

std::vector<int> stratifyScenes(const std::vector<SceneClasses>& scenes,
                                size_t classes, int folds,
                                std::optional<uint64_t> seed) {
  if (folds < 1) return {};
  const size_t foldCount = static_cast<size_t>(folds);
  if (classes > kMaxStratifiedCells / foldCount) return {};
  std::vector<uint64_t> total(classes, 0);
  uint64_t images = 0, parts = 0;
  std::vector<uint64_t> sceneImages(scenes.size(), 0);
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
    sceneImages[s] = static_cast<uint64_t>(sum);
    parts += scenes[s].size();
    unevenness[s] = classes * squares - sum * sum;
  }
  std::vector<size_t> order = shuffledScenes(scenes.size(), seed);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return unevenness[a] > unevenness[b];
  });

  const Wide runCost = static_cast<Wide>(parts + 1) * foldCount;
  const uint64_t runs = static_cast<uint64_t>(
      std::max<Wide>(1, std::min<Wide>(kRuns, kGreedyWork / runCost)));
  // Each run: the greedy pass; the search for a smaller largest deviation
  // with a gap no wider than the pass left; then for a smaller gap with a
  // largest deviation no larger than the pass left.  Both figures end no
  // worse than the pass's.  Of the runs, the one with the smallest (largest
  // deviation, gap) wins among those whose gap is no wider than run 0's
  // (ties: the earlier run), so that the rule's own folds are the yardstick
  // for both figures.
  const uint64_t searchWork = kSearchWork / (2 * runs);
  Folds chosen;
  Quality chosenQuality;
  uint64_t gapBound = 0;
  for (uint64_t run = 0; run < runs; ++run) {
    Folds candidate = greedy(scenes, order, classes, foldCount, total, run);
    const Quality start = qualityOf(candidate, classes, images, total);
    improve(scenes, sceneImages, classes, images, total, candidate,
            Aim::kDeviation, start.gap, start.largest, searchWork);
    improve(scenes, sceneImages, classes, images, total, candidate, Aim::kGap,
            start.gap, start.largest, searchWork);
    const Quality quality = qualityOf(candidate, classes, images, total);
    if (run == 0) gapBound = quality.gap;
    if (run == 0 || (quality.gap <= gapBound && quality < chosenQuality)) {
      chosen = std::move(candidate);
      chosenQuality = quality;
    }
  }
  return chosen.foldOf;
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

}  // namespace tobrik
