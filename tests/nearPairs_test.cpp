/*
 * Compares the near-duplicate searches with plain loops that measure every candidate directly.
 * Each randomised test seeds its own generator, builds hashes with planted neighbours, and works
 * out the expected tuples by brute force. It then runs the search on one and on several threads,
 * and its visitor gathers the hits under a mutex. The hits are sorted before the comparison, so
 * the order of the calls doesn't matter, while a missing, extra or repeated hit fails. A last test
 * passes arguments that must be refused and checks both the message and that no visitor ran.
 */
#include "duplicates/nearPairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/status.h"
#include "duplicates/orientedPairs.h"

namespace tobrik {

namespace {

using Pair = std::tuple<uint32_t, uint32_t, int>;

// Returns what the search reported as sorted (i, j, distance) tuples. Repeats are kept on purpose:
// a pair reported twice makes the vector longer than the expected one.
std::vector<Pair> searched(const std::vector<uint64_t>& hashes,
                           const std::vector<bool>& usable, int distance,
                           unsigned threads, bool portableCount = false) {
  std::vector<Pair> pairs;
  std::mutex guard;
  // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and so can't stand in
  // a function that returns one. After a failed search the pairs gathered so far still go to the
  // comparison.
  EXPECT_TRUE(forEachNearPair(
                  hashes, usable, distance, threads,
                  [&](unsigned, uint32_t i, uint32_t j, int d) {
                    std::lock_guard<std::mutex> lock(guard);
                    pairs.emplace_back(i, j, d);
                  },
                  portableCount)
                  .ok());
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The reference for searched(). The loops run with i ascending and j above i, so the tuples come
// out already in sorted order and need no sort of their own.
std::vector<Pair> bruteForce(const std::vector<uint64_t>& hashes,
                             const std::vector<bool>& usable, int distance) {
  std::vector<Pair> pairs;
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    for (uint32_t j = i + 1; j < hashes.size(); ++j) {
      // An empty list means that every hash is usable; it must be tested first, as indexing it
      // would read out of bounds.
      if (!usable.empty() && (!usable[i] || !usable[j])) continue;
      int d = __builtin_popcountll(hashes[i] ^ hashes[j]);
      if (d <= distance) pairs.emplace_back(i, j, d);
    }
  }
  return pairs;
}

// Random hashes, a third of them near copies of an earlier one (up to 8
// bits flipped), and a few groups of equal ones.
std::vector<uint64_t> hashesWithNeighbours(size_t count,
                                           std::mt19937_64& random) {
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < count; ++i) {
    // The i > 0 tests keep the modulo below from dividing by zero and hashes[i - 1] from reaching
    // before the start.
    if (i > 0 && random() % 3 == 0) {
      uint64_t h = hashes[random() % hashes.size()];
      for (int flips = static_cast<int>(random() % 9); flips > 0; --flips) {
        // The same bit may be drawn twice and flip back, so the flips are an upper bound: bits 5,
        // 5 and 9 leave a distance of 1. The source may be a near copy itself, which gives chains
        // of neighbours.
        h ^= uint64_t{1} << (random() % 64);
      }
      hashes.push_back(h);
    } else if (i > 0 && random() % 50 == 0) {
      hashes.push_back(hashes[i - 1]);
    } else {
      hashes.push_back(random());
    }
  }
  return hashes;
}

// The sizes include the edges: no hash and a single hash give no pair, distance 0 takes equal
// hashes only, and 64 takes any two hashes, since they can't differ in more bits.
TEST(NearPairsTest, SameAsComparingEveryPair) {
  static const struct {
    size_t count;
    int distance;
  } cases[] = {{0, 4},   {1, 4},    {2, 64},   {300, 0},  {300, 1},
               {300, 4}, {2000, 2}, {2000, 4}, {2000, 7}, {400, 16}};
  // The fixed seed makes a failure repeatable. One generator runs through all cases, so adding or
  // resizing a case changes the hashes of those after it.
  std::mt19937_64 random(20261221);
  for (const auto& c : cases) {
    std::vector<uint64_t> hashes = hashesWithNeighbours(c.count, random);
    std::vector<bool> usable(c.count);
    for (size_t i = 0; i < c.count; ++i) usable[i] = random() % 10 != 0;
    const std::vector<Pair> expected = bruteForce(hashes, usable, c.distance);
    // Used only in the failure message, to show how the search was divided for this size and
    // distance.
    const BlockPlan plan = planBlocks(c.count, c.distance);
    for (unsigned threads : {1u, 3u}) {
      EXPECT_EQ(searched(hashes, usable, c.distance, threads), expected)
          << c.count << " hashes within " << c.distance << " bits, "
          << plan.blocks << " blocks of radius " << plan.radius << ", "
          << threads << " threads";
    }
    // The expected pairs are worked out anew here, because those above leave out pairs with an
    // unusable hash.
    EXPECT_EQ(searched(hashes, {}, c.distance, 2),
              bruteForce(hashes, {}, c.distance))
        << c.count << " hashes, all usable";
    EXPECT_EQ(searched(hashes, usable, c.distance, 1, true), expected)
        << c.count << " hashes, bits counted without the instruction";
  }
}

// Queries against an index of other hashes: every (query, hash) within
// the distance once, the query's own copies included, whatever the threads
// and however many stretches the queries are cut into (more queries than
// hashes).
TEST(NearPairsTest, QueriesFindWhatComparingEveryOneFinds) {
  std::mt19937_64 random(20270102);
  for (const auto& [count, queries, distance] :
       std::vector<std::tuple<size_t, size_t, int>>{{0, 5, 4},
                                                    {5, 0, 4},
                                                    {300, 700, 4},
                                                    {2000, 2000, 2},
                                                    {700, 3000, 6}}) {
    const std::vector<uint64_t> hashes = hashesWithNeighbours(count, random);
    std::vector<uint64_t> asked;
    std::vector<bool> usable(queries);
    for (size_t q = 0; q < queries; ++q) {
      // The count is tested first, so that with no hashes the modulo by zero is never reached.
      uint64_t h =
          count > 0 && random() % 2 == 0 ? hashes[random() % count] : random();
      // Up to 5 flips put copies on both sides of the limit for distances 2 and 4; at distance 6
      // every copy stays within it.
      for (int flips = static_cast<int>(random() % 6); flips > 0; --flips) {
        h ^= uint64_t{1} << (random() % 64);
      }
      asked.push_back(h);
      usable[q] = random() % 8 != 0;
    }
    std::vector<Pair> expected;
    for (uint32_t q = 0; q < queries; ++q) {
      // Starts from 0 rather than q + 1: q and j number two different lists, so equal numbers are
      // an ordinary candidate.
      for (uint32_t j = 0; j < count; ++j) {
        const int d = __builtin_popcountll(asked[q] ^ hashes[j]);
        // Only queries can be unusable here; the search gets an empty list for the hashes, so all
        // of them count.
        if (usable[q] && d <= distance) expected.emplace_back(q, j, d);
      }
    }
    for (unsigned threads : {1u, 3u}) {
      std::vector<Pair> found;
      std::mutex guard;
      ASSERT_TRUE(
          forEachNearQuery(hashes, {}, asked, usable, distance, threads,
                           [&](unsigned, uint32_t q, uint32_t j, int d) {
                             std::lock_guard<std::mutex> lock(guard);
                             found.emplace_back(q, j, d);
                           }));
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected) << count << " hashes, " << queries
                                 << " queries, " << threads << " threads";
    }
  }
}

// Pairs in any orientation and crop against a model that compares every
// pair in every orientation and crop from both sides: each pair once, at its
// fewest bits, "as is" first, then the lowest code; a symmetric picture is
// no pair with itself.
TEST(NearPairsTest, AnyOrientationFindsWhatComparingEveryWayFinds) {
  std::mt19937_64 random(20270103);
  for (const auto& [count, distance] : std::vector<std::pair<size_t, int>>{
           {0, 4}, {1, 4}, {400, 4}, {900, 6}}) {
    const std::vector<uint64_t> hashes = hashesWithNeighbours(count, random);
    // Seven blocks of count hashes, one for each orientation other than "as is", whose hash is
    // already in hashes. Code c of image i lies at (c - 1) * count + i: with 400 images, code 3 of
    // image 5 is at 805.
    std::vector<uint64_t> oriented(7 * count);
    for (size_t i = 0; i < count; ++i) {
      for (size_t o = 0; o < 7; ++o) {
        // Some turned hashes are near another's (a turned copy), some near
        // their own (a symmetric picture).
        const uint64_t base = random() % 4 == 0   ? hashes[random() % count]
                              : random() % 8 == 0 ? hashes[i]
                                                  : random();
        // The factor of 0 or 1 decides whether the one chosen bit is flipped, so a planted match
        // is 0 or 1 bits from its source.
        oriented[o * count + i] =
            base ^ (uint64_t{1} << (random() % 64)) * (random() % 2);
      }
    }
    std::vector<uint64_t> cropped(kCrops * count);
    for (size_t k = 0; k < cropped.size(); ++k) {
      // Flips at most the two lowest bits, so a planted crop stays within half of either distance
      // used here (2 of 4, 3 of 6).
      cropped[k] = random() % 3 == 0 ? hashes[random() % count] ^ (random() & 3)
                                     : random();
    }
    const auto hashIn = [&](size_t i, int code) {
      return code == 0 ? hashes[i] : oriented[(code - 1) * count + i];
    };
    // The fewest bits between a crop of i and the whole of j. The direction matters: nearCrop(j,
    // i) reads other hashes. 65 is more than two 64-bit hashes can differ by, so the first crop
    // always replaces it.
    const auto nearCrop = [&](size_t i, size_t j) {
      int d = 65;
      for (size_t k = 0; k < kCrops; ++k) {
        d = std::min(d,
                     __builtin_popcountll(cropped[k * count + i] ^ hashes[j]));
      }
      return d;
    };
    for (bool crops : {false, true}) {
      std::vector<std::tuple<uint32_t, uint32_t, int, int>> expected;
      for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
          int best = 65, code = 0;
          for (int o = 0; o < kOrientations; ++o) {
            // Turning i by o to match j amounts to turning j by the inverse to match i. The two
            // sides compare different stored hashes and may disagree, so the smaller distance
            // counts, under the code seen from i.
            const int back =
                static_cast<int>(inverseOf(static_cast<Orientation>(o)));
            const int d =
                std::min(__builtin_popcountll(hashIn(i, o) ^ hashes[j]),
                         __builtin_popcountll(hashIn(j, back) ^ hashes[i]));
            // Strictly less keeps the earlier code on a tie: 3 bits at code 0 and again at code 5
            // stays code 0.
            if (d < best) best = d, code = o;
          }
          // Crops within half the distance only.
          const int half = distance / 2;
          // A crop must beat the best orientation, not just equal it. At distance 4, a crop 2 bits
          // away loses to a turn at 2 bits but wins over one at 3; a crop at 3 bits is past the
          // half and never counts.
          if (crops && nearCrop(i, j) <= half && nearCrop(i, j) < best) {
            best = nearCrop(i, j),
            code = static_cast<int>(Orientation::kCropped);
          }
          // Compared with the best so far, which may now be the crop of i, so on a tie between the
          // two directions kCropped stays.
          if (crops && nearCrop(j, i) <= half && nearCrop(j, i) < best) {
            best = nearCrop(j, i),
            code = static_cast<int>(Orientation::kUncropped);
          }
          if (best <= distance) expected.emplace_back(i, j, best, code);
        }
      }
      for (unsigned threads : {1u, 4u}) {
        std::vector<std::tuple<uint32_t, uint32_t, int, int>> found;
        std::mutex guard;
        ASSERT_TRUE(forEachNearPairAnyOrientation(
            hashes, oriented, crops ? cropped : std::vector<uint64_t>{},
            distance, threads,
            [&](unsigned, uint32_t i, uint32_t j, int d, Orientation o) {
              std::lock_guard<std::mutex> lock(guard);
              found.emplace_back(i, j, d, static_cast<int>(o));
            }));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected)
            << count << " hashes, " << threads << " threads, crops " << crops;
      }
    }
  }
}

// A search it cannot make fails with what is wrong and calls nothing, also
// where the hashes it is given hold pairs.
TEST(NearPairsTest, RefusesWhatItCannotSearch) {
  // Hashes 0 and 1 are equal and the third is one bit away, so a search that ran despite its bad
  // arguments would have pairs to report.
  const std::vector<uint64_t> hashes{1, 1, 3};
  const std::vector<uint64_t> oriented(7 * hashes.size(), 1);
  const std::vector<uint64_t> cropped(kCrops * hashes.size(), 1);
  size_t calls = 0;
  const NearPairVisitor count = [&](unsigned, uint32_t, uint32_t, int) {
    ++calls;
  };
  const OrientedPairVisitor countOriented = [&](unsigned, uint32_t, uint32_t,
                                                int, Orientation) { ++calls; };
  // Each search is wrapped in a function so that it runs inside the loop below, after calls is
  // reset, and not while this table is built.
  const std::vector<std::pair<std::function<Status()>, std::string>> cases{
      {[&] { return forEachNearPair(hashes, {}, 65, 2, count); },
       "a Hamming distance of 65, not 0 to 64"},
      {[&] { return forEachNearPair(hashes, {}, -1, 1, count, true); },
       "a Hamming distance of -1, not 0 to 64"},
      {[&] { return forEachNearQuery(hashes, {}, hashes, {}, 65, 1, count); },
       "a Hamming distance of 65, not 0 to 64"},
      {[&] {
         return forEachNearPairAnyOrientation(hashes, {}, {}, 65, 1,
                                              countOriented);
       },
       "a Hamming distance of 65, not 0 to 64"},
      {[&] {
         return forEachNearPairAnyOrientation(hashes, oriented, cropped, 65, 2,
                                              countOriented);
       },
       "a Hamming distance of 65, not 0 to 64"},
      {[&] {
         // One hash short: 20 where three images need 21.
         return forEachNearPairAnyOrientation(
             hashes, {oriented.begin(), oriented.end() - 1}, {}, 4, 1,
             countOriented);
       },
       "oriented hashes of another count than 7 per hash"},
      {[&] {
         // Two crop hashes in all, where two for each of three images make 6.
         return forEachNearPairAnyOrientation(hashes, oriented, {1, 2}, 4, 1,
                                              countOriented);
       },
       "crop hashes of another count than 2 per hash"},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    calls = 0;
    const Status status = cases[c].first();
    EXPECT_EQ(status.message(), cases[c].second) << "case " << c;
    EXPECT_EQ(calls, 0u) << "case " << c;
  }
  // The same searches within range do call.
  EXPECT_TRUE(forEachNearPairAnyOrientation(hashes, oriented, cropped, 4, 2,
                                            countOriented));
  // The last refused case left calls at 0, so a count above it comes from this search alone.
  EXPECT_GT(calls, 0u);
}

}  // namespace

}  // namespace tobrik
