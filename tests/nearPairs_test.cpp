/*
 * Checks the near-pair search against a plain comparison of every pair, on random hashes seeded
 * with close and equal neighbours. Both sides produce lists of (i, j, distance) tuples in
 * ascending order, so a test compares them whole, whatever the thread count. A second test covers
 * distances outside 0 to 64.
 */
#include "nearPairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

namespace tobrik {

namespace {

using Pair = std::tuple<uint32_t, uint32_t, int>;

// Duplicates are kept after sorting, so a pair reported twice makes the comparison with
// bruteForce() fail.
std::vector<Pair> searched(const std::vector<uint64_t>& hashes,
                           const std::vector<bool>& usable, int distance,
                           unsigned threads, bool portableCount = false) {
  std::vector<Pair> pairs;
  std::mutex guard;
  forEachNearPair(
      hashes, usable, distance, threads,
      [&](unsigned, uint32_t i, uint32_t j, int d) {
        // The callback can run on several threads at once, and they all append to the one vector.
        std::lock_guard<std::mutex> lock(guard);
        pairs.emplace_back(i, j, d);
      },
      portableCount);
  // Threads report in no fixed order; sorting gives the order in which bruteForce() builds its
  // list.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<Pair> bruteForce(const std::vector<uint64_t>& hashes,
                             const std::vector<bool>& usable, int distance) {
  std::vector<Pair> pairs;
  for (uint32_t i = 0; i < hashes.size(); ++i) {
    for (uint32_t j = i + 1; j < hashes.size(); ++j) {
      // An empty `usable` means every hash counts, so it must be tested before indexing.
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
    // The first hash has nothing to copy, and `i > 0` also keeps the modulo below from dividing by
    // zero.
    if (i > 0 && random() % 3 == 0) {
      uint64_t h = hashes[random() % hashes.size()];
      // The same bit can be drawn twice and flip back, so 8 flips may leave a distance of 6.
      for (int flips = static_cast<int>(random() % 9); flips > 0; --flips) {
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

TEST(NearPairsTest, SameAsComparingEveryPair) {
  static const struct {
    size_t count;
    int distance;
  } cases[] = {{0, 4},   {1, 4},    {2, 64},   {300, 0},  {300, 1},
               {300, 4}, {2000, 2}, {2000, 4}, {2000, 7}, {400, 16}};
  // One generator feeds all cases in turn, so changing a case also changes the data of those after
  // it.
  std::mt19937_64 random(20261221);
  for (const auto& c : cases) {
    std::vector<uint64_t> hashes = hashesWithNeighbours(c.count, random);
    std::vector<bool> usable(c.count);
    for (size_t i = 0; i < c.count; ++i) usable[i] = random() % 10 != 0;
    const std::vector<Pair> expected = bruteForce(hashes, usable, c.distance);
    // Used only in the failure message.
    const BlockPlan plan = planBlocks(c.count, c.distance);
    for (unsigned threads : {1u, 3u}) {
      EXPECT_EQ(searched(hashes, usable, c.distance, threads), expected)
          << c.count << " hashes within " << c.distance << " bits, "
          << plan.blocks << " blocks of radius " << plan.radius << ", "
          << threads << " threads";
    }
    // The reference is computed anew, since `expected` leaves out pairs with an unusable hash.
    EXPECT_EQ(searched(hashes, {}, c.distance, 2),
              bruteForce(hashes, {}, c.distance))
        << c.count << " hashes, all usable";
    EXPECT_EQ(searched(hashes, usable, c.distance, 1, true), expected)
        << c.count << " hashes, bits counted without the instruction";
  }
}

TEST(NearPairsTest, RefusesWhatItCannotSearch) {
  EXPECT_THROW(forEachNearPair({1, 2}, {}, 65, 1,
                               [](unsigned, uint32_t, uint32_t, int) {}),
               std::invalid_argument);
  EXPECT_THROW(forEachNearPair({1, 2}, {}, -1, 1,
                               [](unsigned, uint32_t, uint32_t, int) {}),
               std::invalid_argument);
}

}  // namespace

}  // namespace tobrik
