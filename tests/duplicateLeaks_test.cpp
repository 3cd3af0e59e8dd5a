/*
 * Tests the search for duplicate images that lie on both sides of a fold, one as test and the
 * other as training data. The first tests feed made-up fingerprints and splits through leaksOnMap
 * to findDuplicateLeaks and compare counts, listed pairs, map marks and text lines, partly with a
 * model that visits every pair. The later tests write real pictures, an image sequence and a label
 * file to a scratch directory, run runFoldReport and read back its log, table, JSON, CSV and map.
 * Folds are numbered from 0 in the structures and from 1 in the label files, the CSV and the
 * messages.
 */
#include "duplicates/duplicateLeaks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "duplicates/leakPairs.h"
#include "foldReport/duplicateText.h"
#include "foldReport/foldReport.h"
#include "foldReport/splitMap.h"
#include "splitModel.h"
#include "testSupport.h"
#include "texturedImage.h"

namespace tobrik {

namespace {

using Pairs = std::vector<std::tuple<size_t, size_t, int>>;
using Marks = std::vector<std::vector<bool>>;  // per fold and map column

// The leaks as foldReport finds them, with the map columns they mark.
DuplicateReport leaksOnMap(const tbkImageSequence& input,
                           const std::vector<ImageFingerprint>& prints,
                           const Split& split, int maxDistance,
                           unsigned threads, const MapColumns& columns,
                           Marks& marks) {
  // The search reports marks through the marker while it runs, so they are read out after it has
  // returned.
  LeakColumns marked(columns, static_cast<size_t>(split.folds));
  DuplicateReport report;
  // EXPECT is used because a fatal gtest assertion can only stand in a function that returns void.
  EXPECT_TRUE(findDuplicateLeaks(input, prints, split, maxDistance, threads,
                                 report, marked.marker())
                  .ok());
  marks = marked.marked();
  return report;
}

// Converts the listed pairs, which stop at kFirstPairs; the full number is in leaks.count.
Pairs pairsOf(const DuplicateLeaks& leaks) {
  Pairs pairs;
  for (const DuplicatePair& p : leaks.first) {
    pairs.emplace_back(p.testIndex, p.trainIndex, p.distance);
  }
  return pairs;
}

// Eight images in four scenes over three folds, with fingerprints made up:
// 0, 2 and 3 have equal pixels (3 carries 0's name), 1 and 4 lie 3 bits
// apart, 6 and 7 are equal but share their scene, 5 cannot be decoded.
TEST(DuplicateLeaksTest, PairsLeakWhereOneIsTestAndTheOtherTraining) {
  tbkImageSequence input;
  for (const char* name : {"a0", "a1", "a2", "a0", "a4", "a5", "a6", "a7"}) {
    input.appendName(name);
  }
  input.setDirectory("/data/");
  Split split;
  split.folds = 3;
  // In fold 0, images 0, 1, 6 and 7 are test data and the rest training; in fold 1 it is 2, 3, 6
  // and 7; in fold 2 it is 4 and 5. Images 6 and 7 change sides together, so they can never leak
  // to each other.
  split.addScene(0, 1, {0});
  split.addScene(2, 3, {1});
  split.addScene(4, 5, {2});
  split.addScene(6, 7, {0, 1});
  std::vector<ImageFingerprint> prints(8);
  for (size_t i = 0; i < 8; ++i) {
    // Multiples of 0x5555 in the top 16 bits keep unrelated prints further apart than the 4 bits
    // searched for: images 0 and 1 differ in 8 + 1 = 9 bits.
    prints[i] =
        ImageFingerprint{1000 + i, 0x5555000000000000u * i + i, true, {}};
  }
  // These lines overwrite what the loop has set, so they must follow it. The mask 0b1011 has three
  // bits set, which gives images 1 and 4 the distance 3 while their exact values stay different.
  prints[2] = prints[3] = prints[0];
  prints[4].difference = prints[1].difference ^ 0b1011;
  prints[5].decoded = false;
  prints[7] = prints[6];

  // Eight columns for eight images, so a marked column number is the index of a test image.
  const MapColumns columns(8, 8);
  Marks marks;
  DuplicateReport report =
      leaksOnMap(input, prints, split, 4, 1, columns, marks);
  ASSERT_EQ(report.perFold.size(), 3u);
  EXPECT_EQ(report.undecodable, std::vector<size_t>{5});
  static const struct {
    Pairs exact, near;
    std::set<int> marked;
  } expected[] = {
      {{{0, 2, 0}}, {{1, 4, 3}}, {0, 1}},
      {{{2, 0, 0}}, {}, {2}},
      {{}, {{4, 1, 3}}, {4}},
  };
  for (size_t f = 0; f < 3; ++f) {
    const FoldDuplicates& fold = report.perFold[f];
    EXPECT_EQ(pairsOf(fold.exact), expected[f].exact) << "fold " << f + 1;
    EXPECT_EQ(pairsOf(fold.near), expected[f].near) << "fold " << f + 1;
    EXPECT_EQ(fold.exact.count, expected[f].exact.size()) << "fold " << f + 1;
    EXPECT_EQ(fold.near.count, expected[f].near.size()) << "fold " << f + 1;
    std::set<int> marked;
    for (int c = 0; c < columns.count(); ++c) {
      if (marks[f][static_cast<size_t>(c)]) marked.insert(c);
    }
    EXPECT_EQ(marked, expected[f].marked) << "fold " << f + 1;
  }
  // The exact pair is named as the first one where a fold has both kinds; fold 3 has no exact pair
  // and so names its near one.
  EXPECT_EQ(duplicateLines(report, input),
            (std::vector<std::string>{
                "duplicate search: 1 image cannot be decoded and is left out "
                "(image 5, \"a5\", read from \"/data/a5\")",
                "fold audit: fold 1 (index 0): 1 exact and 1 near duplicate "
                "pairs of a test and a training image, at most 4 bits apart "
                "(first: test image 0, \"a0\", training image 2, \"a2\", 0 "
                "bits apart)",
                "fold audit: fold 2 (index 1): 1 exact and 0 near duplicate "
                "pairs of a test and a training image, at most 4 bits apart "
                "(first: test image 2, \"a2\", training image 0, \"a0\", 0 "
                "bits apart)",
                "fold audit: fold 3 (index 2): 0 exact and 1 near duplicate "
                "pairs of a test and a training image, at most 4 bits apart "
                "(first: test image 4, \"a4\", training image 1, \"a1\", 3 "
                "bits apart)"}));
}

// Equal frames are counted by group, not pair by pair: against the plain
// model that visits every pair, on random splits whose scenes overlap, with
// groups of equal fingerprints, groups within the distance of each other,
// repeated names, names that share their file name in other directories
// and images that cannot be decoded.  The counts, the first pairs, the
// marks, the distinct test images, the pairs with the same file name and
// the complete list of groups and pairs of groups are those of the model.
TEST(DuplicateLeaksTest, GroupCountsAreThoseOfEveryPair) {
  std::mt19937 random(1919);
  auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  for (int round = 0; round < 1500; ++round) {
    const RandomSplit split = randomSplit(random);
    const size_t n = static_cast<size_t>(split.images);
    // Few groups for the images of a split make equal fingerprints frequent.
    const int groups = uniform(1, 5);
    const int maxDistance = uniform(0, 6);
    std::vector<uint64_t> exact(static_cast<size_t>(groups)),
        difference(static_cast<size_t>(groups));
    const uint64_t base = std::uniform_int_distribution<uint64_t>()(random);
    for (int g = 0; g < groups; ++g) {
      // Mostly its own pixels; now and then equal pixels with another
      // difference hash, which real images never have.
      exact[static_cast<size_t>(g)] =
          uniform(0, 5) == 0 ? 0 : static_cast<uint64_t>(g + 1);
      uint64_t hash = base;
      // Up to 7 flips from a common base put two groups at most 14 bits apart, so their distances
      // fall on both sides of maxDistance, which is 0 to 6. A bit flipped twice cancels out.
      for (int b = uniform(0, 7); b > 0; --b)
        hash ^= uint64_t{1} << uniform(0, 63);
      difference[static_cast<size_t>(g)] = hash;
    }
    tbkImageSequence input;
    std::vector<ImageFingerprint> prints(n);
    for (size_t i = 0; i < n; ++i) {
      const int kind = uniform(0, 9);
      // Two in ten images take one of 3 shared names, four in ten a name of their own, and four in
      // ten one of 4 file names in one of 3 directories. The first kind tests that equal names are
      // skipped, the last the count of equal file names under different paths.
      input.appendName(kind < 2   ? "same" + std::to_string(uniform(0, 2))
                       : kind < 6 ? "n" + std::to_string(i)
                                  : "d" + std::to_string(uniform(0, 2)) + "/f" +
                                        std::to_string(uniform(0, 3)));
      const size_t g = static_cast<size_t>(uniform(0, groups - 1));
      prints[i] =
          ImageFingerprint{exact[g], difference[g], uniform(0, 9) != 0, {}};
    }
    // The model: every pair, each image's lists from a scan of the scenes.
    std::vector<std::vector<int>> train(n), test(n);
    for (size_t i = 0; i < n; ++i) {
      foldTargetsForImage(split, static_cast<int64_t>(i), train[i], test[i]);
    }
    auto in = [](const std::vector<int>& folds, int k) {
      return std::count(folds.begin(), folds.end(), k) > 0;
    };
    const size_t folds = static_cast<size_t>(split.folds);
    std::vector<Pairs> wantExact(folds), wantNear(folds);
    std::vector<std::set<size_t>> wantMarked(folds);
    std::vector<std::set<size_t>> wantExactTests(folds), wantNearTests(folds);
    std::vector<Pairs> wantSameFile(folds);
    auto fileName = [&](size_t i) {
      const std::string name(input.nameView(i));
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is the file
      // name.
      return name.substr(name.rfind('/') + 1);
    };
    // Groups by equal fingerprints, named by their first image; per pair
    // of groups and per group the folds where a pair of theirs leaks.
    std::vector<size_t> groupFirst(n);
    for (size_t i = 0; i < n; ++i) {
      groupFirst[i] = i;
      for (size_t j = 0; j < i; ++j) {
        // An image that cannot be decoded must not found a group, or a group would be named by an
        // image that the report leaves out.
        if (prints[j].decoded && prints[j].exact == prints[i].exact &&
            prints[j].difference == prints[i].difference) {
          groupFirst[i] = j;
          break;
        }
      }
    }
    auto groupOf = [&](size_t i) { return groupFirst[i]; };
    std::map<std::pair<size_t, size_t>, std::set<int>> wantGroupPairs;
    std::map<size_t, std::set<int>> wantWithin;
    std::set<size_t> wantCopies;
    for (size_t a = 0; a < n; ++a) {
      for (size_t b = a + 1; b < n; ++b) {
        if (!prints[a].decoded || !prints[b].decoded) continue;
        // Two entries of one name are not counted as a duplicate pair, whatever their
        // fingerprints.
        if (input.nameView(a) == input.nameView(b)) continue;
        const int distance =
            __builtin_popcountll(prints[a].difference ^ prints[b].difference);
        // The distance is tested before the exact values are compared, so a pair with equal exact
        // values but hashes too far apart is dropped too.
        if (distance > maxDistance) continue;
        const size_t ga = groupOf(a), gb = groupOf(b);
        // Taking the map entry creates it, so a pair of groups within the distance is listed even
        // when no fold leaks. The pointer stays valid because std::map does not move its elements.
        std::set<int>* leakFolds;
        if (ga == gb) {
          wantCopies.insert(ga);
          leakFolds = &wantWithin[ga];
        } else {
          leakFolds = &wantGroupPairs[{std::min(ga, gb), std::max(ga, gb)}];
        }
        const bool exactPair = prints[a].exact == prints[b].exact;
        for (int k = 0; k < split.folds; ++k) {
          auto& tests = exactPair ? wantExactTests[static_cast<size_t>(k)]
                                  : wantNearTests[static_cast<size_t>(k)];
          // Scenes overlap, so a pair can leak in both directions in one fold. Then both images
          // count as distinct test images, although the pair itself is counted once below.
          if (in(test[a], k) && in(train[b], k)) tests.insert(a);
          if (in(test[b], k) && in(train[a], k)) tests.insert(b);
          size_t testImage, trainImage;
          // As a is less than b, the lower index is taken as the test image when both directions
          // leak. The marks follow the same choice.
          if (in(test[a], k) && in(train[b], k)) {
            testImage = a, trainImage = b;
          } else if (in(test[b], k) && in(train[a], k)) {
            testImage = b, trainImage = a;
          } else {
            continue;
          }
          Pairs& into = exactPair ? wantExact[static_cast<size_t>(k)]
                                  : wantNear[static_cast<size_t>(k)];
          into.emplace_back(testImage, trainImage, distance);
          wantMarked[static_cast<size_t>(k)].insert(testImage);
          if (fileName(a) == fileName(b)) {
            wantSameFile[static_cast<size_t>(k)].emplace_back(
                testImage, trainImage, distance);
          }
          leakFolds->insert(k);
        }
      }
    }
    // The groups listed: with copies or in a pair, by their first image.
    std::set<size_t> wantListed = wantCopies;
    for (const auto& [pairOf, leakFolds] : wantGroupPairs) {
      wantListed.insert(pairOf.first);
      wantListed.insert(pairOf.second);
    }
    const std::vector<size_t> listedFirst(wantListed.begin(), wantListed.end());
    // Turns the first image of a group into its position in the report: with listed first images
    // 0, 4 and 9, group 4 is at 1.
    auto listedAt = [&](size_t g) {
      return static_cast<size_t>(
          std::find(listedFirst.begin(), listedFirst.end(), g) -
          listedFirst.begin());
    };
    // One column per image lets marked columns be compared with image indices; the maximum keeps
    // the width at 1 or more if a split has no images.
    const MapColumns columns(static_cast<int64_t>(n),
                             static_cast<int>(std::max<size_t>(n, 1)));
    for (unsigned threads : {1u, 3u}) {
      Marks marks;
      const DuplicateReport report = leaksOnMap(
          input, prints, split, maxDistance, threads, columns, marks);
      ASSERT_EQ(report.perFold.size(), folds);
      // Every pair, one by one, from the groups and group pairs listed.
      std::vector<Pairs> walkedExact(folds), walkedNear(folds);
      // The walk rebuilds the pairs from groups, group pairs and image roles, so it checks that
      // the compact list loses nothing against the model.
      forEachLeakPair(
          report, ImageRoles(split, split.images, {}), input,
          [&](const LeakPair& p) {
            (p.exact ? walkedExact : walkedNear)[static_cast<size_t>(p.fold)]
                .emplace_back(p.testIndex, p.trainIndex, p.distance);
          });
      for (size_t k = 0; k < folds; ++k) {
        // Pointers are used so that the sort orders the model's own lists. With the second thread
        // count they are sorted already, which does no harm.
        for (auto [got, want] :
             {std::make_pair(&report.perFold[k].exact, &wantExact[k]),
              std::make_pair(&report.perFold[k].near, &wantNear[k])}) {
          std::sort(want->begin(), want->end());
          EXPECT_EQ(got->count, want->size())
              << "round " << round << ", fold " << k;
          Pairs& walked =
              got == &report.perFold[k].exact ? walkedExact[k] : walkedNear[k];
          std::sort(walked.begin(), walked.end());
          EXPECT_EQ(walked, *want) << "round " << round << ", fold " << k;
          // The listed pairs must be the smallest ones in sorted order, not just some kFirstPairs
          // of them.
          Pairs first(want->begin(),
                      want->begin() + static_cast<std::ptrdiff_t>(
                                          std::min(want->size(), kFirstPairs)));
          EXPECT_EQ(pairsOf(*got), first)
              << "round " << round << ", fold " << k;
        }
        std::set<size_t> marked;
        for (int c = 0; c < columns.count(); ++c) {
          if (marks[k][static_cast<size_t>(c)]) {
            marked.insert(static_cast<size_t>(c));
          }
        }
        EXPECT_EQ(marked, wantMarked[k]) << "round " << round << ", fold " << k;
        EXPECT_EQ(report.perFold[k].exact.testImages, wantExactTests[k].size())
            << "round " << round << ", fold " << k;
        EXPECT_EQ(report.perFold[k].near.testImages, wantNearTests[k].size())
            << "round " << round << ", fold " << k;
        // This count takes exact and near pairs together, so it is compared once per fold, outside
        // the loop over the two kinds.
        const SameFileNameLeaks& same = report.perFold[k].sameFileName;
        std::sort(wantSameFile[k].begin(), wantSameFile[k].end());
        EXPECT_EQ(same.count, wantSameFile[k].size())
            << "round " << round << ", fold " << k;
        ASSERT_EQ(same.first.has_value(), !wantSameFile[k].empty())
            << "round " << round << ", fold " << k;
        if (same.first) {
          EXPECT_EQ(
              std::make_tuple(same.first->testIndex, same.first->trainIndex,
                              same.first->distance),
              wantSameFile[k][0])
              << "round " << round << ", fold " << k;
        }
      }
      // The complete list.
      ASSERT_EQ(report.groups.size(), listedFirst.size()) << "round " << round;
      for (size_t p = 0; p < listedFirst.size(); ++p) {
        const DuplicateGroup& group = report.groups[p];
        std::vector<uint32_t> members;
        for (size_t i = 0; i < n; ++i) {
          if (prints[i].decoded && groupOf(i) == listedFirst[p]) {
            members.push_back(static_cast<uint32_t>(i));
          }
        }
        EXPECT_EQ(group.images, members) << "round " << round;
        // A group has copies when two of its members have different names. Equal frames under one
        // name alone do not count.
        EXPECT_EQ(group.copies, wantCopies.count(listedFirst[p]) > 0)
            << "round " << round;
        // A group that is listed for its near pairs alone has no entry yet; the access adds an
        // empty one, and the report must show no leaking folds.
        const std::set<int>& within = wantWithin[listedFirst[p]];
        EXPECT_EQ(group.leakFolds,
                  std::vector<int>(within.begin(), within.end()))
            << "round " << round;
      }
      ASSERT_EQ(report.groupPairs.size(), wantGroupPairs.size())
          << "round " << round;
      size_t at = 0;
      // The map runs by the first images of the two groups, which is also the order required of
      // the report. listedFirst is ascending, so positions keep that order.
      for (const auto& [pairOf, leakFolds] : wantGroupPairs) {
        const DuplicateGroupPair& pair = report.groupPairs[at++];
        const size_t a = listedAt(pairOf.first), b = listedAt(pairOf.second);
        EXPECT_EQ(std::make_pair(pair.first, pair.second),
                  std::make_pair(std::min(a, b), std::max(a, b)))
            << "round " << round;
        // Members of a group have identical fingerprints, so the two first images stand for any
        // pair of members.
        EXPECT_EQ(pair.distance,
                  __builtin_popcountll(prints[pairOf.first].difference ^
                                       prints[pairOf.second].difference))
            << "round " << round;
        EXPECT_EQ(pair.exact,
                  prints[pairOf.first].exact == prints[pairOf.second].exact)
            << "round " << round;
        EXPECT_EQ(pair.leakFolds,
                  std::vector<int>(leakFolds.begin(), leakFolds.end()))
            << "round " << round;
      }
      // Stops at the first failing round and thread count, since later rounds would bury its
      // messages.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Icons of one name in two size directories, scenes keyed on the directory:
// s pairs a/x<k>.png, b/x<k>.png (a test data in fold 1, b in fold 2) and
// o pairs c/y<k>.png, d/z<k>.png (c in fold 1, d in fold 3).  Fold 1 leaks
// s of s + o pairs with one file name, fold 2 s of s; the hint is one line,
// for the first fold with at least 3 such pairs that are at least half.
TEST(DuplicateLeaksTest, SameFileNamesInOtherFoldersHintAtTheSceneKey) {
  static const struct {
    size_t same, other;
    bool near;   // the pairs are near duplicates, not equal frames
    int hinted;  // the fold named, from 1; 0: none
  } cases[] = {
      {3, 0, false, 1}, {2, 0, false, 0}, {3, 3, false, 1},
      {3, 4, false, 2}, {5, 6, true, 2},  {2, 1, true, 0},
  };
  for (const auto& c : cases) {
    tbkImageSequence input;
    std::vector<ImageFingerprint> prints;
    Split split;
    split.folds = 3;
    // Scatters small consecutive keys over the 64 bits, so that images of different keys do not
    // come within the 4 bits searched for by chance.
    const auto hash = [](uint64_t k) {
      uint64_t z = (k + 1) * 0x9E3779B97F4A7C15u;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      return z ^ (z >> 31);
    };
    // Appends count images as one scene that is test data in the given fold. Two calls with the
    // same key make partners with equal fingerprints, image by image; the keys 0 and 100 keep the
    // two sets apart.
    const auto add = [&](const char* dir, const char* file, size_t count,
                         size_t key, bool copy, int fold) {
      const int first = static_cast<int>(input.size());
      for (size_t k = 0; k < count; ++k) {
        input.appendName(std::string(dir) + "/" + file + std::to_string(k) +
                         ".png");
        ImageFingerprint print{key + k, hash(key + k), true, {}};
        // One flipped bit gives distance 1, and the offset of 1000 makes the exact value differ
        // from every key in use, so the pair is near instead of exact.
        if (copy && c.near) {
          print.exact += 1000;
          print.difference ^= 1;
        }
        prints.push_back(print);
      }
      // An empty scene would end before it starts, as in the cases without other pairs.
      if (count > 0) {
        split.addScene(first, first + static_cast<int>(count) - 1, {fold});
      }
    };
    add("a", "x", c.same, 0, false, 0);
    add("b", "x", c.same, 0, true, 1);
    add("c", "y", c.other, 100, false, 0);
    add("d", "z", c.other, 100, true, 2);
    const MapColumns columns(static_cast<int64_t>(input.size()), 100);
    Marks marks;
    const DuplicateReport report =
        leaksOnMap(input, prints, split, 4, 2, columns, marks);
    const std::string what = std::to_string(c.same) + " same, " +
                             std::to_string(c.other) + " other" +
                             (c.near ? ", near" : "");
    EXPECT_EQ(report.perFold[0].sameFileName.count, c.same) << what;
    EXPECT_EQ(report.perFold[1].sameFileName.count, c.same) << what;
    // The images in d match those in c by content but have other file names, so fold 3 leaks
    // without adding to this count.
    EXPECT_EQ(report.perFold[2].sameFileName.count, 0u) << what;
    std::vector<std::string> hints;
    for (const std::string& line : duplicateLines(report, input)) {
      if (line.find("-sceneKey") != std::string::npos) hints.push_back(line);
    }
    if (c.hinted == 0) {
      EXPECT_EQ(hints, std::vector<std::string>{}) << what;
      continue;
    }
    ASSERT_EQ(hints.size(), 1u) << what;
    // Fold 1 tests both a and c and so leaks the other pairs too; fold 2 tests b alone. For 3 and
    // 3 the hint reads 3 of 6, for 3 and 4 it reads 3 of 3.
    const size_t all = c.same + (c.hinted == 1 ? c.other : 0);
    EXPECT_EQ(hints[0],
              "fold audit: fold " + std::to_string(c.hinted) + " (index " +
                  std::to_string(c.hinted - 1) + "): " +
                  std::to_string(c.same) + " of " + std::to_string(all) +
                  " duplicate leaks share their file name in different "
                  "folders (first: test image " +
                  (c.hinted == 1 ? "0, \"a/x0.png\", training image " +
                                       std::to_string(c.same) + ", \"b/x0.png\""
                                 : std::to_string(c.same) +
                                       ", \"b/x0.png\", training image 0, "
                                       "\"a/x0.png\"") +
                  "): are the scenes keyed on the wrong part of the path? "
                  "makeFoldLabels -sceneKey '([^/]+)$' groups by file name")
        << what;
  }
}

TEST(DuplicateLeaksTest, ThreadsChangeNothing) {
  // A thousand images with many equal and near fingerprints, in scenes of
  // ten over five folds: more pairs per fold than are listed.
  tbkImageSequence input;
  std::vector<ImageFingerprint> prints;
  Split split;
  split.folds = 5;
  for (int i = 0; i < 1000; ++i) {
    input.appendName("n" + std::to_string(i));
    // Images with equal i % 37 share a base hash and differ in at most 2 bits, within the distance
    // searched. Images 0 and 74 also agree in i % 74 and are exact duplicates; images 0 and 37 do
    // not and are near ones.
    uint64_t group = static_cast<uint64_t>(i % 37) * 0x9E3779B97F4A7C15u;
    prints.push_back(ImageFingerprint{static_cast<uint64_t>(i % 74),
                                      group ^ (uint64_t{1} << (i % 3)),
                                      true,
                                      {}});
    if (i % 10 == 0) {
      split.addScene(i, i + 9, {i / 10 % 5});
    }
  }
  // With 1000 images on 100 columns several images share a column, so different threads can find
  // marks for the same one.
  const MapColumns columns(1000, 100);
  Marks oneMarks;
  const DuplicateReport one =
      leaksOnMap(input, prints, split, 2, 1, columns, oneMarks);
  for (unsigned threads : {2u, 7u}) {
    Marks manyMarks;
    const DuplicateReport many =
        leaksOnMap(input, prints, split, 2, threads, columns, manyMarks);
    for (size_t f = 0; f < 5; ++f) {
      EXPECT_EQ(many.perFold[f].exact.count, one.perFold[f].exact.count);
      EXPECT_EQ(many.perFold[f].near.count, one.perFold[f].near.count);
      EXPECT_EQ(many.perFold[f].exact.first, one.perFold[f].exact.first);
      EXPECT_EQ(many.perFold[f].near.first, one.perFold[f].near.first);
      EXPECT_EQ(manyMarks[f], oneMarks[f]);
    }
  }
  // Makes sure that the list is really cut. Otherwise the comparison above could not tell whether
  // the threads agree on which pairs come first.
  EXPECT_GT(one.perFold[0].near.count, kFirstPairs);
  EXPECT_EQ(one.perFold[0].near.first.size(), kFirstPairs);
}

// gtest builds a new fixture object for each test, so the two tests do not see each other's files.
class PlantedDuplicatesTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(PlantedDuplicatesTest, FoundInTheRightFoldsAndNothingElse) {
  // Six scenes of three pictures; scene s is test data in fold s % 3 + 1.
  // Four are planted again in a scene of another fold: resized to half,
  // recompressed as JPEG (quality 75), brightened by 10, copied as is.
  struct Planted {
    int original;  // picture 3*s + k
    int scene;
    const char* how;
  };
  // Each copy goes to a later scene of another fold: picture 7 is in scene 2 (fold 3) and its copy
  // in scene 3 (fold 1).
  const Planted planted[] = {
      {0, 1, "half"}, {4, 2, "jpeg"}, {7, 3, "bright"}, {10, 5, "copy"}};
  std::vector<std::string> names;
  std::vector<int> sceneOf;  // by image index
  // Planted copies shift the image indices: the copy of picture 0 takes index 6 at the end of
  // scene 1, so picture 7 becomes image 8.
  std::vector<int> indexOfPicture(18);
  std::vector<std::pair<int, int>> plantedAt;  // (original index, copy index)
  std::string labels = "6 3\n";
  for (int s = 0; s < 6; ++s) {
    ASSERT_EQ(::mkdir(dir_.path("s" + std::to_string(s)).c_str(), 0777), 0);
    const int first = static_cast<int>(names.size());
    for (int k = 0; k < 3; ++k) {
      const int picture = 3 * s + k;
      indexOfPicture[static_cast<size_t>(picture)] =
          static_cast<int>(names.size());
      names.push_back("s" + std::to_string(s) + "/p" + std::to_string(picture) +
                      ".png");
      cv::imwrite(dir_.path(names.back()),
                  texturedImage(static_cast<uint64_t>(picture) + 1, 96));
    }
    // The name joins the sequence here, inside the image range of scene 4; its contents are
    // written after the loop.
    if (s == 4) names.push_back("s4/broken.png");
    for (const Planted& p : planted) {
      if (p.scene != s) continue;
      cv::Mat original =
          texturedImage(static_cast<uint64_t>(p.original) + 1, 96);
      std::string how = p.how;
      std::string name = "s" + std::to_string(s) + "/copy" +
                         std::to_string(p.original) +
                         (how == "jpeg" ? ".jpg" : ".png");
      cv::Mat copy;
      if (how == "half") {
        // Each variant has to keep its hash within the search distance of the original while its
        // pixels change.
        cv::resize(original, copy, cv::Size(48, 48), 0, 0, cv::INTER_AREA);
      } else if (how == "bright") {
        original.convertTo(copy, -1, 1.0, 10.0);
      } else {
        copy = original;
      }
      std::vector<int> params;
      if (how == "jpeg") params = {cv::IMWRITE_JPEG_QUALITY, 75};
      names.push_back(name);
      plantedAt.emplace_back(p.original, static_cast<int>(names.size()) - 1);
      ASSERT_TRUE(cv::imwrite(dir_.path(name), copy, params)) << name;
    }
    // resize gives the value s to the new entries alone, so earlier images keep their scenes.
    sceneOf.resize(names.size(), s);
    labels += "0 " + std::to_string(first) + " " +
              std::to_string(names.size() - 1) + " 1 " +
              std::to_string(s % 3 + 1) + "\n";
  }
  writeFile(dir_.path("s4/broken.png"), "not a picture");
  // Replaces the picture number by the image index, after which both members of a pair index into
  // names.
  for (auto& [original, copy] : plantedAt) {
    original = indexOfPicture[static_cast<size_t>(original)];
  }

  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  for (const std::string& name : names) sequence.appendName(name);
  ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));
  writeFile(dir_.path("labels.txt"), labels);

  FoldReportSettings settings;
  settings.imageSeq = dir_.path("seq.xml");
  settings.foldLabels = dir_.path("labels.txt");
  settings.report = dir_.path("report");
  settings.duplicates = true;
  settings.threads = 3;
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  // An image that cannot be decoded leads to a warning, not to a failed run, so 0 is required
  // although broken.png is in the sequence.
  ASSERT_EQ(runFoldReport(settings, out), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const size_t broken = static_cast<size_t>(
      std::find(names.begin(), names.end(), "s4/broken.png") - names.begin());
  EXPECT_NE(log.find("-W- duplicate search: 1 image cannot be decoded and is "
                     "left out (image " +
                     std::to_string(broken) +
                     ", \"s4/broken.png\", read from \"" + dir_.path() +
                     "//s4/broken.png\": unknown format or damaged data)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(out.text().find("exact duplicate leaks  near duplicate leaks"),
            std::string::npos)
      << out.text();

  // Each planted pair leaks in the original's fold and in the copy's; the
  // copy made as is is exact, the others near; nothing else is found.
  auto foldOfIndex = [&](int index) {
    return sceneOf[static_cast<size_t>(index)] % 3;
  };
  std::vector<std::set<std::pair<int, int>>> exact(3), near(3);
  for (size_t p = 0; p < plantedAt.size(); ++p) {
    const auto [original, copy] = plantedAt[p];
    auto& kind = std::string(planted[p].how) == "copy" ? exact : near;
    // In the original's fold the original is the test image, in the copy's fold the copy is. In
    // the third fold both are training data, so nothing leaks there.
    kind[static_cast<size_t>(foldOfIndex(original))].insert({original, copy});
    kind[static_cast<size_t>(foldOfIndex(copy))].insert({copy, original});
  }
  nlohmann::json report =
      nlohmann::json::parse(readFile(settings.report + ".json"));
  EXPECT_EQ(report["undecodableImages"], 1);
  for (size_t f = 0; f < 3; ++f) {
    for (auto [key, expected] :
         {std::make_pair("exactDuplicateLeaks", &exact[f]),
          std::make_pair("nearDuplicateLeaks", &near[f])}) {
      const nlohmann::json& leaks = report["perFold"][f][key];
      std::set<std::pair<int, int>> found;
      for (const nlohmann::json& pair : leaks["first"]) {
        found.insert(
            {pair["testIndex"].get<int>(), pair["trainIndex"].get<int>()});
        EXPECT_EQ(pair["testName"], names[pair["testIndex"].get<size_t>()]);
        EXPECT_LE(pair["distance"].get<int>(), 4);
      }
      // The set would hide a pair listed twice, so the count is compared as well.
      EXPECT_EQ(leaks["count"], expected->size())
          << "fold " << f + 1 << " " << key;
      EXPECT_EQ(found, *expected) << "fold " << f + 1 << " " << key;
    }
  }

  // The duplicates file holds every planted pair: the copy in the
  // original's group, the others in a near pair of their groups, each
  // leaking in the folds of the two images; nothing else.
  EXPECT_NE(log.find("--- wrote " + settings.report + ".png, " +
                     settings.report + ".json, " + settings.report +
                     ".duplicates.csv and " + settings.report + ".leaks.csv: "),
            std::string::npos)
      << log;
  std::map<int, int> groupOf;  // image index -> group
  std::map<int, std::string> leakFoldsOf;
  std::map<std::pair<int, int>, std::string> nearPairs;  // groups -> folds
  std::istringstream csv(readFile(settings.report + ".duplicates.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line,
            "kind,group,index,name,group2,distance,leakFolds,orientation");
  while (std::getline(csv, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    // Splitting at commas is enough here because none of these names holds a comma or a quote.
    for (std::string cell; std::getline(fields, cell, ',');) {
      cells.push_back(cell);
    }
    // getline yields no cell after a trailing comma, so a row with an empty last field comes out
    // one short.
    if (cells.size() == 7) cells.emplace_back();  // no orientation
    ASSERT_EQ(cells.size(), 8u) << line;
    EXPECT_EQ(cells[7], cells[0] == "near" ? "as is" : "") << line;
    if (cells[0] == "image") {
      groupOf[std::stoi(cells[2])] = std::stoi(cells[1]);
      EXPECT_EQ(cells[3], names[std::stoul(cells[2])]) << line;
    } else if (cells[4].empty()) {
      EXPECT_EQ(cells[0], "exact") << line;
      leakFoldsOf[std::stoi(cells[1])] = cells[6];
    } else {
      EXPECT_EQ(cells[0], "near") << line;
      EXPECT_LE(std::stoi(cells[5]), 4) << line;
      nearPairs[{std::stoi(cells[1]), std::stoi(cells[4])}] = cells[6];
    }
  }
  // Two images per planted pair, 8 in all; the other pictures and the broken one must not appear.
  EXPECT_EQ(groupOf.size(), 2 * plantedAt.size());
  size_t exactGroups = 0;
  for (size_t p = 0; p < plantedAt.size(); ++p) {
    const auto [original, copy] = plantedAt[p];
    ASSERT_TRUE(groupOf.count(original) && groupOf.count(copy))
        << planted[p].how;
    const int a = foldOfIndex(original) + 1, b = foldOfIndex(copy) + 1;
    // Fold numbers from 1, the smaller first, joined by a space: original in fold 3 and copy in
    // fold 1 give "1 3".
    const std::string folds =
        std::to_string(std::min(a, b)) + " " + std::to_string(std::max(a, b));
    if (std::string(planted[p].how) == "copy") {
      EXPECT_EQ(groupOf[original], groupOf[copy]);
      EXPECT_EQ(leakFoldsOf[groupOf[original]], folds);
      ++exactGroups;
    } else {
      // minmax returns references to the elements of groupOf, which stay valid because std::map
      // does not move them.
      const auto groups = std::minmax(groupOf[original], groupOf[copy]);
      ASSERT_TRUE(nearPairs.count(groups)) << planted[p].how;
      EXPECT_EQ(nearPairs[groups], folds) << planted[p].how;
    }
  }
  EXPECT_EQ(leakFoldsOf.size(), exactGroups);
  // Four planted pairs less the one exact group leave three near pairs, so an extra pair would be
  // noticed.
  EXPECT_EQ(nearPairs.size(), plantedAt.size() - exactGroups);

  // The map marks the leaking test images' columns above their bands.
  cv::Mat map = cv::imread(settings.report + ".png", cv::IMREAD_COLOR);
  ASSERT_FALSE(map.empty());
  const int columns =
      MapColumns(static_cast<int64_t>(names.size()), 1200).count();
  SplitMapLayout layout(3, columns, true);
  auto markedAt = [&](int fold, int image) {
    const auto span = MapColumns(static_cast<int64_t>(names.size()), 1200)
                          .columnsOf(image, image + 1);
    // Samples the pixel row just above the fold's band, at the first column of the image. OpenCV
    // stores blue, green, red, so the bytes are put into red-green-blue order before the
    // comparison.
    cv::Vec3b p = map.at<cv::Vec3b>(layout.bandTop(fold) - 1,
                                    SplitMapLayout::kPlotLeft + span.first);
    return ((uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]) ==
           kDuplicateMarkColour;
  };
  for (size_t f = 0; f < 3; ++f) {
    for (const auto& kind : {exact[f], near[f]}) {
      for (const auto& [test, train] : kind) {
        EXPECT_TRUE(markedAt(static_cast<int>(f), test))
            << "fold " << f + 1 << ", image " << test;
      }
    }
  }
  // Image 1 is test data in fold 0 and was not planted again, which shows that the marks are not
  // simply set for all test images.
  EXPECT_FALSE(markedAt(0, 1)) << "an image without a duplicate";
}

// The duplicates file of a small set, read with the README's Python lines:
// a copy under a name that needs quoting, a resized copy, a picture of its
// own; it comes with the other files or none is written.
TEST_F(PlantedDuplicatesTest, DuplicatesFileReadByTheReadmesPython) {
  for (const char* sub : {"a", "b", "c"}) {
    ASSERT_EQ(::mkdir(dir_.path(sub).c_str(), 0777), 0);
  }
  const std::vector<std::string> names = {
      "a/p,1.png", "a/q.png", "b/p \"1\".png", "b/q.png", "c/r.png"};
  cv::Mat half;
  cv::resize(texturedImage(2, 96), half, cv::Size(48, 48), 0, 0,
             cv::INTER_AREA);
  // By index: 0 and 2 have the same pixels, 3 is 1 at half size, and 4 stands alone. In the labels
  // below, images 0 and 1 are tested in fold 1, 2 and 3 in fold 2, and 4 in fold 3.
  const cv::Mat pictures[] = {texturedImage(1, 96), texturedImage(2, 96),
                              texturedImage(1, 96), half, texturedImage(3, 96)};
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(cv::imwrite(dir_.path(names[i]), pictures[i])) << names[i];
    sequence.appendName(names[i]);
  }
  ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));
  writeFile(dir_.path("labels.txt"), "3 3\n0 0 1 1 1\n0 2 3 1 2\n0 4 4 1 3\n");
  FoldReportSettings settings;
  settings.imageSeq = dir_.path("seq.xml");
  settings.foldLabels = dir_.path("labels.txt");
  settings.report = dir_.path("report");
  settings.duplicates = true;
  settings.threads = 2;
  ConsoleOut out;
  ::testing::internal::CaptureStderr();
  // The captured text is dropped, but the capture has to end before the second one below, since
  // gtest allows one at a time.
  ASSERT_EQ(runFoldReport(settings, out), 0);
  ::testing::internal::GetCapturedStderr();
  // The resized copy is some bits from its original: the last line.
  const std::string csv = readFile(dir_.path("report.duplicates.csv"));
  // The quoting rule is visible here: a name with a comma is put in quotes, a quote inside it is
  // doubled, and plain names stay bare. Image 4 has no duplicate and gets no row.
  const std::string groups =
      "kind,group,index,name,group2,distance,leakFolds,orientation\n"
      "image,1,0,\"a/p,1.png\",,,,\n"
      "image,1,2,\"b/p \"\"1\"\".png\",,,,\n"
      "exact,1,,,,0,1 2,\n"
      "image,2,1,a/q.png,,,,\n"
      "image,3,3,b/q.png,,,,\n";
  EXPECT_EQ(csv.substr(0, groups.size()), groups);
  // The minimum keeps substr from throwing when the file is shorter than expected, so the test
  // fails with a message instead.
  const std::string near = csv.substr(std::min(groups.size(), csv.size()));
  EXPECT_EQ(near.substr(0, 11), "near,2,,,3,") << csv;
  // The prefix is 11 characters long and the distance follows it. Searching for the next comma
  // from there skips the distance, whose value is left open.
  EXPECT_EQ(near.substr(near.find(',', 11)), ",1 2,as is\n") << csv;
  // In "1 (1)" the first number counts pairs, the one in parentheses distinct test images. Folds 1
  // and 2 tie at 40.0%, and the first of them is named as the largest.
  EXPECT_EQ(out.text(),
            "fold  train images  test images  test share  test scenes  leaked "
            "images  exact duplicate leaks  near duplicate leaks\n"
            "   1             3            2       40.0%            1         "
            "     0                  1 (1)                 1 (1)\n"
            "   2             3            2       40.0%            1         "
            "     0                  1 (1)                 1 (1)\n"
            "   3             4            1       20.0%            1         "
            "     0                  0 (0)                 0 (0)\n"
            "duplicate leaks: pairs of a test and a training image (the "
            "distinct test images among them)\n"
            "test share: smallest 20.0% (fold 3), largest 40.0% (fold 1)\n");

  // Without Python 3 this part is skipped and the checks on the file's text stand alone.
  if (havePython3()) {
    const std::string lines = readmePython("<report>.duplicates.csv` lists");
    ASSERT_NE(lines.find("report.duplicates.csv"), std::string::npos)
        << "the README's Python lines";
    std::string printed;
    // The script runs in the scratch directory, where the relative file name in the README's lines
    // is found. The slices drop the third entry of each pair, its distance.
    ASSERT_EQ(runPython3(dir_.path(),
                         lines + "\nimport json\n"
                                 "print(json.dumps({'groups': groups, 'exact': "
                                 "exact, 'pairs': [p[:2] + p[3:] for p in "
                                 "pairs]}, sort_keys=True))\n",
                         printed),
              0)
        << printed;
    // The JSON library reads a list of pairs that start with a string as an object and other lists
    // as arrays, so "groups" and "exact" become objects while {0, "a/p,1.png"} stays an array.
    const nlohmann::json expected = {
        {"groups",
         {{"1", {{0, "a/p,1.png"}, {2, "b/p \"1\".png"}}},
          {"2", {{1, "a/q.png"}}},
          {"3", {{3, "b/q.png"}}}}},
        {"exact", {{"1", {1, 2}}}},
        {"pairs", {{2, 3, {1, 2}, "as is"}}}};
    EXPECT_EQ(nlohmann::json::parse(printed), expected);
  }

  // A duplicates file that cannot be written: none of the others either.
  ASSERT_EQ(::mkdir(dir_.path("again.duplicates.csv").c_str(), 0777), 0);
  settings.report = dir_.path("again");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runFoldReport(settings, out), 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("-E- no report made: cannot write " +
                     dir_.path("again.duplicates.csv") + ": "),
            std::string::npos)
      << log;
  // The map and the JSON file could have been written by themselves, so their absence shows that
  // the outputs appear together or not at all.
  EXPECT_FALSE(exists(dir_.path("again.png")));
  EXPECT_FALSE(exists(dir_.path("again.json")));
}

}  // namespace

}  // namespace tobrik
