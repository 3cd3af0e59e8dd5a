/*
 * Checks joinDuplicates, which puts units of images into groups under image limits, and
 * groupImageLimit, which turns a share into such a limit. modelJoin is a slow second
 * implementation of the same rule; the test on random inputs compares both results field by field
 * and then checks properties that follow from the rule. Hand-worked tables pin the order of joins,
 * the splitting of exact groups and the refusal messages. The model leaves firstJoin empty, so a
 * hand-made case covers that field. It also does no range checks and relies on randomInput for
 * valid data.
 */
#include "folds/duplicateJoin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tobrik {

namespace {

// The rule spelled out without union-find: a label per unit, relabelled
// unit by unit on each join, sizes summed afresh every time.
JoinedGroups modelJoin(const DuplicateJoinInput& in) {
  std::vector<size_t> label(in.units);
  for (size_t u = 0; u < in.units; ++u) label[u] = u;
  // Counts images, not units: a unit of three images adds 3 to its group, and a unit without
  // images adds 0.
  auto sizeOf = [&](size_t l) {
    size_t images = 0;
    for (size_t u : in.unitOf) images += label[u] == l;
    return images;
  };
  // Label a survives and b vanishes. Both are passed by value, so relabelling the vector they were
  // read from cannot change them halfway through the loop.
  auto merge = [&](size_t a, size_t b) {
    for (size_t& l : label) {
      if (l == b) l = a;
    }
  };
  // Exact groups by their lowest image, those of more images than the exact
  // limit first and whole, the others member by member within it.
  const size_t exactLimit = std::max(in.maxExactImages, in.maxGroupImages);
  // False sorts before true, so the groups above the exact limit come first; then the lowest image
  // decides, and the group number breaks ties. The order matters because a limited join depends on
  // the sizes reached before it.
  std::vector<std::tuple<bool, size_t, size_t>> order;
  for (size_t g = 0; g < in.exactGroups.size(); ++g) {
    const auto& group = in.exactGroups[g];
    order.emplace_back(group.size() <= exactLimit,
                       *std::min_element(group.begin(), group.end()), g);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [limited, lowest, g] : order) {
    std::vector<size_t> members = in.exactGroups[g];
    std::sort(members.begin(), members.end());
    // The label of the lowest image is read again for each member, since an earlier merge may have
    // enlarged its group. A member that does not fit is passed over, and a later one may still
    // join.
    for (size_t i : members) {
      const size_t a = label[in.unitOf[lowest]], b = label[in.unitOf[i]];
      if (a == b) continue;
      if (!limited || sizeOf(a) + sizeOf(b) <= exactLimit) merge(a, b);
    }
  }
  std::vector<NearImagePair> pairs = in.nearPairs;
  // With the lower index first, (2, 1) and (1, 2) sort alike and a kept leak is reported in one
  // form.
  for (auto& p : pairs) {
    if (p.second < p.first) std::swap(p.first, p.second);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) {
    return std::tie(a.distance, a.first, a.second) <
           std::tie(b.distance, b.first, b.second);
  });
  JoinedGroups out;
  // For the chain 0-1-2-3-4 with limit 2 and equal distances: 0-1 joins, 1-2 would make 3 images
  // and is kept, 2-3 joins, 3-4 would make 3 and is kept.
  for (const auto& p : pairs) {
    const size_t a = label[in.unitOf[p.first]], b = label[in.unitOf[p.second]];
    if (a == b) continue;
    if (sizeOf(a) + sizeOf(b) <= in.maxGroupImages) {
      merge(a, b);
    } else {
      out.keptLeaks.push_back(p);
    }
  }
  // Pairs were refused in order of distance but are reported by index, so {0, 2, 2} comes before
  // the closer {1, 2, 1}.
  std::sort(out.keptLeaks.begin(), out.keptLeaks.end(), [](auto& a, auto& b) {
    return std::tie(a.first, a.second) < std::tie(b.first, b.second);
  });
  for (size_t g = 0; g < in.exactGroups.size(); ++g) {
    std::set<size_t> labels;
    for (size_t i : in.exactGroups[g]) labels.insert(label[in.unitOf[i]]);
    if (labels.size() > 1) out.splitExact.push_back(g);
  }
  // Groups are numbered by their lowest unit. The map's size is read before the insertion, so a
  // new label gets the next number: labels 0, 0, 2, 2, 4 become 0, 0, 1, 1, 2.
  std::map<size_t, size_t> number;
  for (size_t u = 0; u < in.units; ++u) {
    auto [at, fresh] = number.emplace(label[u], number.size());
    if (fresh) {
      out.groupImages.push_back(sizeOf(label[u]));
      out.groupUnits.push_back(0);
      // Limited joins stop at the exact limit, so a group above it stems from an exact group
      // joined whole or from a single unit that is already that large.
      if (out.groupImages.back() > exactLimit) {
        out.overLimit.push_back(at->second);
      }
    }
    out.groupOf.push_back(at->second);
    ++out.groupUnits[at->second];
  }
  return out;
}

// A random input: up to 30 images in up to 12 units, a few exact groups and
// near pairs of distances 0 to 4 (many ties), and limits from 1 to all.
DuplicateJoinInput randomInput(std::mt19937& random) {
  DuplicateJoinInput in;
  in.units = 1 + random() % 12;
  const size_t images = 1 + random() % 30;
  for (size_t i = 0; i < images; ++i) in.unitOf.push_back(random() % in.units);
  if (images >= 2) {
    for (size_t g = random() % 3; g-- > 0;) {
      std::set<size_t> members;
      for (size_t m = 2 + random() % 3; m-- > 0;) {
        // The set drops an image drawn twice, which can leave fewer than two members.
        // joinDuplicates refuses such a group, so it is not added.
        members.insert(random() % images);
      }
      if (members.size() >= 2) {
        in.exactGroups.emplace_back(members.begin(), members.end());
      }
    }
    for (size_t p = random() % 40; p-- > 0;) {
      const size_t a = random() % images, b = random() % images;
      if (a != b) {
        in.nearPairs.push_back({a, b, static_cast<int>(random() % 5)});
      }
    }
  }
  in.maxGroupImages = 1 + random() % (images + 1);
  // Often none, as before exact groups had a limit of their own.
  if (random() % 3 != 0) in.maxExactImages = 1 + random() % (images + 1);
  return in;
}

}  // namespace

TEST(DuplicateJoinTest, CasesOfTheRule) {
  // One image per unit unless said otherwise.
  static const struct {
    const char* what;
    size_t units;
    std::vector<std::vector<size_t>> exact;
    std::vector<NearImagePair> near;
    size_t limit;
    // Expected group of each unit, numbered in order of first appearance, so a correct partition
    // under other numbers still fails.
    std::vector<size_t> groupOf;
    std::vector<NearImagePair> kept;
    std::vector<size_t> overLimit;
    // The effective limit for exact groups is the larger of this and limit, so SIZE_MAX means that
    // they are joined whole.
    size_t exactLimit = SIZE_MAX;
    std::vector<size_t> splitExact = {};
  } cases[] = {
      {"a chain cut into groups of the limit",
       5,
       {},
       {{3, 4, 1}, {0, 1, 1}, {2, 1, 1}, {2, 3, 1}},
       2,
       {0, 0, 1, 1, 2},
       {{1, 2, 1}, {3, 4, 1}},
       {}},
      {"the closer pair first, whatever the index",
       3,
       {},
       {{0, 1, 3}, {1, 2, 1}},
       2,
       {0, 1, 1},
       {{0, 1, 3}},
       {}},
      {"exact groups first, whole when they hold more than the limit",
       4,
       {{2, 0, 1}},
       {{0, 3, 0}, {2, 3, 1}},
       2,
       {0, 0, 0, 1},
       {{0, 3, 0}, {2, 3, 1}},
       {0},
       2},
      {"exact copies join by their lowest image while the group fits",
       6,
       {{4, 5}, {1, 2}, {0, 1}, {3, 5}},
       {},
       1,
       {0, 0, 1, 2, 3, 2},
       {},
       {},
       2,
       {0, 1}},
      {"exact groups without a limit of their own are joined whole",
       4,
       {{0, 1}, {1, 2}},
       {{2, 3, 1}},
       2,
       {0, 0, 0, 1},
       {{2, 3, 1}},
       {}},
      {"no limit: every pair joins",
       5,
       {{4, 3}},
       {{0, 1, 4}, {1, 2, 2}},
       5,
       {0, 0, 0, 1, 1},
       {},
       {}},
      {"pairs to a full group stay leaks",
       3,
       {},
       {{0, 1, 1}, {1, 2, 1}, {0, 2, 2}},
       2,
       {0, 0, 1},
       {{0, 2, 2}, {1, 2, 1}},
       {}},
  };
  for (const auto& c : cases) {
    DuplicateJoinInput in;
    in.units = c.units;
    for (size_t u = 0; u < c.units; ++u) in.unitOf.push_back(u);
    in.exactGroups = c.exact;
    in.nearPairs = c.near;
    in.maxGroupImages = c.limit;
    in.maxExactImages = c.exactLimit;
    JoinedGroups out;
    ASSERT_TRUE(joinDuplicates(in, out).ok()) << c.what;
    EXPECT_EQ(out.groupOf, c.groupOf) << c.what;
    EXPECT_EQ(out.keptLeaks, c.kept) << c.what;
    EXPECT_EQ(out.overLimit, c.overLimit) << c.what;
    EXPECT_EQ(out.splitExact, c.splitExact) << c.what;
  }
}

// Units of several images count with all of them, and the first join of a
// group is its lowest pair by index, exact or near.
TEST(DuplicateJoinTest, SizesAndFirstJoins) {
  // The units hold 2, 1, 3 and 1 images. The exact pair {6, 4} is given in descending order and
  // has to come back as 4, 6.
  DuplicateJoinInput in;
  in.unitOf = {0, 0, 1, 2, 2, 2, 3};
  in.units = 4;
  in.exactGroups = {{6, 4}};
  in.nearPairs = {{1, 2, 2}, {2, 3, 1}, {0, 6, 3}};
  in.maxGroupImages = 4;
  JoinedGroups out;
  ASSERT_TRUE(joinDuplicates(in, out).ok());
  // Units 2 and 3 (4 images) join exactly; 1 cannot join them (5 images),
  // nor can 0 then; 0 and 1 join (3 images).
  EXPECT_EQ(out.groupOf, (std::vector<size_t>{0, 0, 1, 1}));
  EXPECT_EQ(out.groupImages, (std::vector<size_t>{3, 4}));
  EXPECT_EQ(out.groupUnits, (std::vector<size_t>{2, 2}));
  // Both optionals are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(out.firstJoin[0] && out.firstJoin[1]);
  EXPECT_EQ(std::tie(out.firstJoin[0]->first, out.firstJoin[0]->second),
            std::make_tuple(size_t{1}, size_t{2}));
  EXPECT_EQ(std::tie(out.firstJoin[1]->first, out.firstJoin[1]->second,
                     out.firstJoin[1]->distance),
            std::make_tuple(size_t{4}, size_t{6}, 0));
  EXPECT_EQ(out.keptLeaks, (std::vector<NearImagePair>{{0, 6, 3}, {2, 3, 1}}));
}

TEST(DuplicateJoinTest, AgreesWithThePlainModel) {
  std::mt19937 random(31);
  for (int round = 0; round < 2000; ++round) {
    const DuplicateJoinInput in = randomInput(random);
    JoinedGroups out;
    ASSERT_TRUE(joinDuplicates(in, out).ok());
    const JoinedGroups model = modelJoin(in);
    ASSERT_EQ(out.groupOf, model.groupOf) << round;
    ASSERT_EQ(out.groupImages, model.groupImages) << round;
    ASSERT_EQ(out.groupUnits, model.groupUnits) << round;
    ASSERT_EQ(out.overLimit, model.overLimit) << round;
    ASSERT_EQ(out.keptLeaks, model.keptLeaks) << round;
    ASSERT_EQ(out.splitExact, model.splitExact) << round;
    // What a split of whole groups leaks is exactly the kept leaks, and
    // each of them would have made a group too large.
    size_t across = 0;
    // Group sizes never shrink, so a near pair refused for its size stays too large in the final
    // groups, and a pair that ends across two groups must have been refused. That is why final
    // sizes can be used here.
    for (const auto& p : in.nearPairs) {
      const size_t a = out.groupOf[in.unitOf[p.first]];
      const size_t b = out.groupOf[in.unitOf[p.second]];
      if (a == b) continue;
      ++across;
      EXPECT_GT(out.groupImages[a] + out.groupImages[b], in.maxGroupImages);
    }
    EXPECT_EQ(across, out.keptLeaks.size()) << round;
    // Exact copies lie in one group but for the split groups, whose
    // copies in two groups would have made one too large.
    const size_t exactLimit = std::max(in.maxExactImages, in.maxGroupImages);
    for (size_t g = 0; g < in.exactGroups.size(); ++g) {
      const bool split =
          std::count(out.splitExact.begin(), out.splitExact.end(), g) > 0;
      for (size_t i : in.exactGroups[g]) {
        const size_t a = out.groupOf[in.unitOf[i]];
        // randomInput lists members in ascending order, so the first one is the lowest image,
        // against which the others were tried.
        const size_t b = out.groupOf[in.unitOf[in.exactGroups[g][0]]];
        if (!split) {
          EXPECT_EQ(a, b) << round;
        } else if (a != b) {
          EXPECT_GT(out.groupImages[a] + out.groupImages[b], exactLimit);
        }
      }
    }
    // Without a limit, the groups are those of joining everything.
    DuplicateJoinInput unlimited = in;
    // No join can exceed the total number of images, so this limit must give the same groups as
    // SIZE_MAX does in the model below.
    unlimited.maxGroupImages = in.unitOf.size();
    JoinedGroups all;
    ASSERT_TRUE(joinDuplicates(unlimited, all).ok());
    EXPECT_TRUE(all.keptLeaks.empty());
    EXPECT_TRUE(all.overLimit.empty());
    unlimited.maxGroupImages = SIZE_MAX;
    ASSERT_EQ(modelJoin(unlimited).groupOf, all.groupOf) << round;
  }
}

TEST(DuplicateJoinTest, RefusesInputsOutOfRange) {
  static const struct {
    std::vector<std::vector<size_t>> exact;
    std::vector<NearImagePair> near;
    size_t units;
    const char* message;
  } cases[] = {
      {{}, {}, 1, "image 1 has unit 1, not below 1"},
      {{{0}}, {}, 2, "exact group 0 holds fewer than two images"},
      {{{0, 2}}, {}, 2, "exact group 0 holds image 2 of only 2"},
      {{}, {{0, 5, 1}}, 2, "near pair 0 names an image beyond the 2"},
      {{}, {{1, 1, 0}}, 2, "near pair 0 joins image 1 to itself"},
  };
  for (const auto& c : cases) {
    DuplicateJoinInput in;
    in.unitOf = {0, 1};
    in.units = c.units;
    in.exactGroups = c.exact;
    in.nearPairs = c.near;
    JoinedGroups out;
    // A leftover value shows that a refused call empties the result instead of leaving old groups
    // behind.
    out.groupOf = {7};
    EXPECT_EQ(joinDuplicates(in, out).message(), c.message);
    EXPECT_TRUE(out.groupOf.empty());
  }
}

TEST(DuplicateJoinTest, GroupImageLimit) {
  // The share is rounded down, as 9.9 images become 9, but the limit is at least 1, even for a
  // share of 0. One sixth has no exact double, yet 600 images must give 100 and not 99.
  EXPECT_EQ(groupImageLimit(0.1, 100), 10u);
  EXPECT_EQ(groupImageLimit(0.1, 99), 9u);
  EXPECT_EQ(groupImageLimit(1.0, 7), 7u);
  EXPECT_EQ(groupImageLimit(0.0, 7), 1u);
  EXPECT_EQ(groupImageLimit(0.5 / 3, 6), 1u);
  EXPECT_EQ(groupImageLimit(0.5 / 3, 600), 100u);
}

}  // namespace tobrik
