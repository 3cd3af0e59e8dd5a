// Folds and leaks through the library alone, as a program other than the
// tools makes them: scene and class keys, stratified folds, scenes joined by
// their duplicates, and the leaks a split leaves.
#include "folds/sceneFolds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "duplicates/duplicateGroups.h"
#include "duplicates/duplicateLeaks.h"
#include "duplicates/exactGroups.h"
#include "folds/foldLabels.h"
#include "folds/sceneKeys.h"
#include "folds/stratifyScenes.h"

namespace tobrik {

namespace {

// A print of its own for image i: no two lie within 16 bits of each other.
ImageFingerprint ownPrint(size_t i) {
  ImageFingerprint print;
  print.decoded = true;
  print.exact = 0x1000 + i;
  // Bytes of 0x00 or 0xFF from the image number: 8 bits apart at least.
  for (int bit = 0; bit < 8; ++bit) {
    if ((i + 1) >> bit & 1) print.difference |= uint64_t{0xFF} << (8 * bit);
  }
  return print;
}

// The leaks of `split` as foldReport -duplicates counts them.
size_t leaksOf(const tbkImageSequence& names,
               const std::vector<ImageFingerprint>& prints,
               const Split& split) {
  DuplicateReport report;
  EXPECT_TRUE(findDuplicateLeaks(names, prints, split, 4, 2, report).ok());
  size_t leaks = 0;
  for (const FoldDuplicates& fold : report.perFold) {
    leaks += fold.exact.count + fold.near.count;
  }
  return leaks;
}

TEST(SceneFoldsTest, StratifiedFoldsKeepDuplicatesInOneFold) {
  // 16 scenes of 4 images, a cat or a dog each; scene 3's images are copies
  // of scene 12's and scene 5's first image lies 2 bits from scene 9's.
  tbkImageSequence names;
  std::vector<ImageFingerprint> prints;
  for (size_t s = 0; s < 16; ++s) {
    for (size_t k = 0; k < 4; ++k) {
      const bool cat = (s + k) % 3 != 0;
      names.appendName("scene" + std::to_string(s) + "/" +
                       (cat ? "cat" : "dog") + std::to_string(k) + ".png");
      prints.push_back(ownPrint(prints.size()));
    }
  }
  for (size_t k = 0; k < 4; ++k) prints[3 * 4 + k] = prints[12 * 4 + k];
  prints[5 * 4].difference = prints[9 * 4].difference ^ 0b101;

  FoldPlan plan;
  plan.folds = 4;
  plan.seed = 7;
  plan.keys.classKey = "/(cat|dog)";
  SceneKeys keys;
  ASSERT_TRUE(findSceneKeys(names, plan.keys, true, keys).ok());
  ASSERT_EQ(keys.sizes.size(), 16u);
  ASSERT_EQ(keys.classes, 2u);
  int folds = 0;
  ASSERT_TRUE(foldCountOf(plan, keys, folds).ok());

  // Plain stratified folds: the fixture's duplicates leak.
  SceneKeys plainKeys;
  SceneFolds plain;
  ASSERT_TRUE(makeSceneFolds(names, plan, plainKeys, plain).ok());
  EXPECT_GT(leaksOf(names, prints, splitOf(plainKeys, plain)), 0u);

  // The duplicate groups stratified as scenes are: no leak is left.
  DuplicateGroups groups;
  ASSERT_TRUE(groupScenesByDuplicates(prints, keys.sceneOfImage, keys.sizes, 4,
                                      2, groups));
  ASSERT_EQ(groups.groups, 14u);
  EXPECT_EQ(groups.groupOf[3], groups.groupOf[12]);
  EXPECT_EQ(groups.groupOf[5], groups.groupOf[9]);
  std::vector<SceneClasses> groupClasses(groups.groups);
  for (size_t s = 0; s < keys.sizes.size(); ++s) {
    SceneClasses& into = groupClasses[groups.groupOf[s]];
    for (const ClassImages& part : keys.classesOfScene[s]) {
      auto same = std::find_if(into.begin(), into.end(), [&](const auto& c) {
        return c.cls == part.cls;
      });
      if (same == into.end()) {
        into.push_back(part);
      } else {
        same->images += part.images;
      }
    }
  }
  const std::vector<int> groupFold =
      stratifyScenes(groupClasses, keys.classes, folds, plan.seed);
  std::vector<int> foldOf(keys.sizes.size());
  for (size_t s = 0; s < foldOf.size(); ++s) {
    foldOf[s] = groupFold[groups.groupOf[s]];
  }
  const SceneFolds safe = describeFolds(keys, folds, foldOf);
  const Split split = splitOf(keys, safe);
  EXPECT_EQ(leaksOf(names, prints, split), 0u);
  size_t testImages = 0;
  for (int k = 0; k < folds; ++k) {
    EXPECT_GT(safe.testScenes[static_cast<size_t>(k)], 0u) << "fold " << k;
    testImages += safe.testImages[static_cast<size_t>(k)];
  }
  EXPECT_EQ(testImages, names.size());
  ASSERT_EQ(safe.deviations.size(), 4u);

  // The library's own duplicate join does the same: with no limit on a
  // group's size, no leak is left either.
  DuplicateGroups joined;
  std::vector<int> joinedFolds;
  ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, folds, 4, plan.seed, 2,
                                  joined, joinedFolds, 1.0)
                  .ok());
  EXPECT_EQ(joined.groupOf, groups.groupOf);
  EXPECT_EQ(joinedFolds, foldOf);  // the groups stratified as above
  const SceneFolds library = describeFolds(keys, folds, joinedFolds);
  EXPECT_EQ(leaksOf(names, prints, splitOf(keys, library)), 0u);
  ASSERT_EQ(library.deviations.size(), 4u);

  // The label file holds the same split.
  std::istringstream text(foldLabelText(keys, safe));
  Split read;
  ASSERT_TRUE(readFoldLabels(text, "labels", read).ok());
  ASSERT_EQ(read.folds, split.folds);
  ASSERT_EQ(read.scenes.size(), split.scenes.size());
  for (size_t s = 0; s < read.scenes.size(); ++s) {
    EXPECT_EQ(read.scenes[s].start, split.scenes[s].start);
    EXPECT_EQ(read.scenes[s].end, split.scenes[s].end);
    EXPECT_EQ(read.scenes[s].testFolds, split.scenes[s].testFolds);
  }
}

TEST(SceneFoldsTest, DuplicateJoinRefusesFewerGroupsThanFolds) {
  // Three scenes, all copies of each other: one group for two folds.
  tbkImageSequence names;
  for (const char* name : {"a/x.png", "b/x.png", "c/x.png"}) {
    names.appendName(name);
  }
  const std::vector<ImageFingerprint> prints(3, ownPrint(0));
  SceneKeys keys;
  ASSERT_TRUE(findSceneKeys(names, {}, true, keys).ok());
  DuplicateGroups groups;
  std::vector<int> foldOf;
  const Status joined = joinDuplicateScenes(names, prints, keys, 2, 4,
                                            std::nullopt, 1, groups, foldOf);
  EXPECT_EQ(joined.message(),
            "cannot make 2 folds: the 3 scenes of the image sequence make "
            "only 1 group once scenes with exact or near duplicate images (at "
            "most 4 bits apart) are joined, and one fold needs at least one "
            "group (largest group: 3 scenes, 3 images, 100.0% of all (limit: 1 "
            "image), first joined by image 0, \"a/x.png\" and image 1, "
            "\"b/x.png\" (0 bits apart)); exact copies more than a fold holds "
            "are joined whole, so only fewer folds or scenes that share no "
            "image help");
  // Near copies: a smaller distance or limit would keep them apart.
  std::vector<ImageFingerprint> near = prints;
  near[1].difference ^= 1;
  near[2].difference ^= 3;
  near[1].exact ^= 1;
  near[2].exact ^= 2;
  const Status nearJoined = joinDuplicateScenes(
      names, near, keys, 2, 4, std::nullopt, 1, groups, foldOf, 1.0);
  EXPECT_NE(nearJoined.message().find(
                "; a smaller -hamming or -maxGroupShare joins fewer"),
            std::string::npos)
      << nearJoined.message();
}

TEST(ExactGroupsTest, EqualPrintsGroupInIndexOrder) {
  std::vector<ImageFingerprint> prints = {ownPrint(5), ownPrint(1),
                                          ownPrint(5), ownPrint(2),
                                          ownPrint(1), ownPrint(5)};
  prints[3].blank = true;
  prints[4].decoded = false;
  const ExactGroups groups = groupExactPrints(prints);
  EXPECT_EQ(groups.blank, std::vector<size_t>{3});
  EXPECT_EQ(groups.undecodable, std::vector<size_t>{4});
  ASSERT_EQ(groups.count(), 2u);
  // By exact fingerprint: image 1's group, then 0, 2 and 5.
  EXPECT_EQ(groups.first(0), 1u);
  EXPECT_EQ(groups.size(0), 1u);
  EXPECT_EQ(groups.first(1), 0u);
  EXPECT_EQ(std::vector<uint32_t>(groups.order.begin() + 1, groups.order.end()),
            (std::vector<uint32_t>{0, 2, 5}));
  EXPECT_EQ(
      groups.hashes(prints),
      (std::vector<uint64_t>{prints[1].difference, prints[0].difference}));
}

}  // namespace

}  // namespace tobrik
