// makeFoldLabels -duplicates on sets whose near pairs chain over most of the
// images, checked against the known hashes of the images it made, and
// foldReport -duplicates on the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/consoleOut.h"
#include "duplicates/duplicateGroups.h"
#include "foldReport/foldReport.h"
#include "folds/sceneFolds.h"
#include "folds/sceneKeys.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// A random set of `images` images in scenes of one to three, of which
// `chain` have difference hashes set bit by bit (image j of the chain has
// bits 0 to j set, so that images d steps apart are d bits apart); the rest
// have random hashes far from every other, a few of them exact copies of
// another in another scene.  The order is shuffled.
struct ChainSet {
  std::vector<uint64_t> hashOf;  // per image
  std::vector<std::string> names;
  std::vector<size_t> sceneOf;  // per image, in order of first appearance
};

ChainSet makeChainSet(std::mt19937& random, size_t images, size_t chain,
                      const ScratchDir& dir) {
  std::vector<uint64_t> hashes;
  for (size_t j = 0; j < chain; ++j) hashes.push_back((uint64_t{2} << j) - 1);
  while (hashes.size() < images) {
    if (hashes.size() > chain && hashes.size() % 9 == 0) {
      hashes.push_back(hashes[chain + random() % (hashes.size() - chain)]);
      continue;
    }
    const uint64_t h = (uint64_t{random()} << 32) | random();
    bool far = true;
    for (uint64_t other : hashes)
      far = far && __builtin_popcountll(h ^ other) > 8;
    if (far) hashes.push_back(h);
  }
  std::shuffle(hashes.begin(), hashes.end(), random);
  ChainSet set;
  set.hashOf = hashes;
  size_t scene = 0, left = 0;
  for (size_t i = 0; i < images; ++i) {
    if (left == 0) {
      left = 1 + random() % 3;
      ++scene;
    }
    --left;
    set.sceneOf.push_back(scene - 1);
    const std::string name = "s" + std::to_string(scene) + "/i" +
                             std::to_string(i) + "_c" +
                             std::to_string(random() % 3) + ".png";
    set.names.push_back(name);
    std::filesystem::create_directories(dir.path("s" + std::to_string(scene)));
    EXPECT_TRUE(cv::imwrite(dir.path(name), imageWithHash(hashes[i])));
  }
  tbkImageSequence sequence;
  sequence.setDirectory(dir.path() + "/");
  for (const std::string& name : set.names) sequence.appendName(name);
  EXPECT_TRUE(sequence.write(dir.path("seq.xml")));
  return set;
}

// The fold (0-based) of every image, from a label file.
std::vector<int> imageFolds(const std::string& labels, size_t images) {
  std::istringstream in(labels);
  size_t records = 0, scene = 0, first = 0, last = 0;
  int folds = 0, one = 0, fold = 0;
  in >> records >> folds;
  std::vector<int> foldOf(images, -1);
  for (size_t r = 0; r < records && in >> scene >> first >> last >> one >> fold;
       ++r) {
    for (size_t i = first; i <= last && i < images; ++i) foldOf[i] = fold - 1;
  }
  return foldOf;
}

class DuplicateFoldsTest : public ::testing::Test {
 protected:
  int labels(MakeFoldLabelsSettings s, std::string& table) {
    s.imageSeq = dir_.path("seq.xml");
    s.foldLabels = dir_.path("labels.txt");
    s.duplicates = true;
    s.threads = 2;
    return quietly([&](ConsoleOut& out) { return runMakeFoldLabels(s, out); },
                   table);
  }
  // Runs foldReport -duplicates on the sequence and the label file, into
  // <dir>/report.
  int report() {
    FoldReportSettings r;
    r.imageSeq = dir_.path("seq.xml");
    r.foldLabels = dir_.path("labels.txt");
    r.report = dir_.path("report");
    r.duplicates = true;
    r.threads = 2;
    std::string table;
    return quietly([&](ConsoleOut& out) { return runFoldReport(r, out); },
                   table);
  }
  // Returns what `run` returns, its table in `table` and what it logged in
  // log_.
  int quietly(const std::function<int(ConsoleOut&)>& run, std::string& table) {
    ConsoleOut out;
    ::testing::internal::CaptureStderr();
    const int status = run(out);
    log_ = ::testing::internal::GetCapturedStderr();
    table = out.text();
    return status;
  }
  ScratchDir dir_;
  std::string log_;
};

// Near pairs (within 4 bits) of images in different scenes, by the hashes
// the images were made with: (first, second, distance), first < second.
std::set<std::tuple<size_t, size_t, int>> truePairs(const ChainSet& set) {
  std::set<std::tuple<size_t, size_t, int>> pairs;
  for (size_t a = 0; a < set.hashOf.size(); ++a) {
    for (size_t b = a + 1; b < set.hashOf.size(); ++b) {
      const int d = __builtin_popcountll(set.hashOf[a] ^ set.hashOf[b]);
      if (d > 0 && d <= 4 && set.sceneOf[a] != set.sceneOf[b]) {
        pairs.emplace(a, b, d);
      }
    }
  }
  return pairs;
}

}  // namespace

// The chain is cut into groups no larger than the default limit (half of
// one fold's share), so every fold comes within 2 points of 20%; the pairs
// left between groups are listed, are true near pairs, and are the only
// near pairs across folds; foldReport counts exactly those that straddle
// each fold, and no exact duplicate leaks.  With -stratifyKey the groups are
// balanced by class as well.
TEST_F(DuplicateFoldsTest, ChainedPairsKeepFoldsBalancedAndLeaksListed) {
  std::mt19937 random(2027);
  for (int round = 0; round < 4; ++round) {
    const bool stratified = round % 2 == 1;
    const ChainSet set = makeChainSet(random, 100, 62, dir_);
    MakeFoldLabelsSettings s;
    s.folds = 5;
    s.keptLeaks = dir_.path("kept.csv");
    if (stratified) s.stratifyKey = "_c([0-9])";
    std::string table;
    ASSERT_EQ(labels(s, table), 0) << log_;
    const std::string what = "round " + std::to_string(round) + "\n" + table;
    EXPECT_EQ(log_.find("-W-"), std::string::npos) << what << log_;
    const std::vector<int> foldOf =
        imageFolds(readFile(dir_.path("labels.txt")), 100);
    std::vector<size_t> test(5, 0);
    for (int f : foldOf) ++test[static_cast<size_t>(f)];
    for (size_t t : test) {
      EXPECT_NEAR(static_cast<double>(t), 20.0, 2.0) << what;
    }
    // Exact copies share a fold.
    for (size_t a = 0; a < 100; ++a) {
      for (size_t b = a + 1; b < 100; ++b) {
        if (set.hashOf[a] == set.hashOf[b]) {
          EXPECT_EQ(foldOf[a], foldOf[b]) << what;
        }
      }
    }
    // The kept leaks file against the true pairs.
    std::istringstream csv(readFile(dir_.path("kept.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "index,name,index2,name2,distance");
    const auto pairs = truePairs(set);
    std::set<std::tuple<size_t, size_t, int>> kept;
    while (std::getline(csv, line)) {
      size_t a = 0, b = 0;
      int d = 0;
      char nameA[64], nameB[64];
      ASSERT_EQ(std::sscanf(line.c_str(), "%zu,%63[^,],%zu,%63[^,],%d", &a,
                            nameA, &b, nameB, &d),
                5)
          << line;
      EXPECT_EQ(nameA, set.names[a]);
      EXPECT_EQ(nameB, set.names[b]);
      EXPECT_TRUE(pairs.count({a, b, d})) << line;
      kept.emplace(a, b, d);
    }
    EXPECT_FALSE(kept.empty()) << what;
    for (const auto& [a, b, d] : pairs) {
      if (foldOf[a] != foldOf[b]) {
        EXPECT_TRUE(kept.count({a, b, d})) << a << " " << b << "\n" << what;
      }
    }
    EXPECT_NE(
        table.find("kept leaks: " + std::to_string(kept.size()) + " near pair"),
        std::string::npos)
        << what;

    ASSERT_EQ(report(), 0) << log_;
    const auto json = nlohmann::json::parse(readFile(dir_.path("report.json")));
    for (int k = 0; k < 5; ++k) {
      size_t straddling = 0;
      for (const auto& [a, b, d] : kept) {
        straddling += (foldOf[a] == k) != (foldOf[b] == k);
      }
      EXPECT_EQ(json["perFold"][k]["nearDuplicateLeaks"]["count"], straddling)
          << "fold " << k + 1 << ", " << what;
      EXPECT_EQ(json["perFold"][k]["exactDuplicateLeaks"]["count"], 0) << what;
    }
  }
}

// When no join would pass the limit, the label file is the one without a
// limit, byte for byte, stratified or not.
TEST_F(DuplicateFoldsTest, GroupsWithinTheLimitGiveTheUnlimitedLabels) {
  std::mt19937 random(11);
  for (const bool stratified : {false, true}) {
    makeChainSet(random, 100, 3, dir_);
    MakeFoldLabelsSettings s;
    if (stratified) s.stratifyKey = "_c([0-9])";
    s.maxGroupShare = 0.5;
    std::string table;
    ASSERT_EQ(labels(s, table), 0) << log_;
    EXPECT_NE(table.find("kept leaks: none"), std::string::npos) << table;
    EXPECT_NE(table.find("duplicates: "), std::string::npos) << table;
    const std::string limited = readFile(dir_.path("labels.txt"));
    s.maxGroupShare = 1;
    ASSERT_EQ(labels(s, table), 0) << log_;
    EXPECT_EQ(readFile(dir_.path("labels.txt")), limited) << stratified;
  }
}

// The kept leaks file goes with the label file, both or neither: one that
// cannot be written leaves no label file, and one that is the label file is
// refused before anything is read.
TEST_F(DuplicateFoldsTest, KeptLeaksFileWholeWithTheLabels) {
  std::mt19937 random(9);
  makeChainSet(random, 40, 30, dir_);
  MakeFoldLabelsSettings s;
  s.keptLeaks = dir_.path("missing/kept.csv");
  std::string table;
  EXPECT_EQ(labels(s, table), 1);
  EXPECT_NE(log_.find("-E- cannot write kept leaks file " +
                      dir_.path("missing/kept.csv")),
            std::string::npos)
      << log_;
  EXPECT_FALSE(exists(dir_.path("labels.txt")));
  s.keptLeaks = dir_.path("labels.txt");
  EXPECT_EQ(labels(s, table), 1);
  EXPECT_NE(log_.find("-E- " + dir_.path("labels.txt") +
                      " is both the kept leaks file and the fold label file "
                      "to write"),
            std::string::npos)
      << log_;
  EXPECT_FALSE(exists(dir_.path("labels.txt")));
}

// Without a limit the groups are the connected scenes of all pairs, exact
// and near, and go to folds largest first as scenes do: here one group
// holds the whole chain, and the folds are far from even, which a warning
// says.
TEST_F(DuplicateFoldsTest, NoLimitJoinsEveryChain) {
  std::mt19937 random(5);
  const ChainSet set = makeChainSet(random, 100, 62, dir_);
  MakeFoldLabelsSettings s;
  s.folds = 5;
  s.maxGroupShare = 1;
  std::string table;
  ASSERT_EQ(labels(s, table), 0) << log_;
  // The model: scenes joined by every true pair and exact copy.
  const size_t scenes = set.sceneOf.back() + 1;
  std::vector<size_t> label(scenes);
  std::iota(label.begin(), label.end(), size_t{0});
  auto join = [&](size_t a, size_t b) {
    const size_t from = std::max(label[a], label[b]);
    const size_t to = std::min(label[a], label[b]);
    for (size_t& l : label) l = l == from ? to : l;
  };
  for (size_t a = 0; a < 100; ++a) {
    for (size_t b = a + 1; b < 100; ++b) {
      if (__builtin_popcountll(set.hashOf[a] ^ set.hashOf[b]) <= 4) {
        join(set.sceneOf[a], set.sceneOf[b]);
      }
    }
  }
  std::map<size_t, size_t> groupOfLabel;
  std::vector<size_t> groupOf, groupSizes;
  for (size_t sc = 0; sc < scenes; ++sc) {
    auto [at, fresh] = groupOfLabel.emplace(label[sc], groupOfLabel.size());
    if (fresh) groupSizes.push_back(0);
    groupOf.push_back(at->second);
  }
  for (size_t sc : set.sceneOf) ++groupSizes[groupOf[sc]];
  const std::vector<int> groupFold = balanceScenes(groupSizes, 5, std::nullopt);
  const std::vector<int> foldOf =
      imageFolds(readFile(dir_.path("labels.txt")), 100);
  for (size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(foldOf[i], groupFold[groupOf[set.sceneOf[i]]]) << i;
  }
  EXPECT_NE(table.find("kept leaks: none"), std::string::npos) << table;
  EXPECT_NE(log_.find("more than 2 points off 20.0% (fold 1: "),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("-W-", log_.find("-W-") + 1), std::string::npos)
      << "one line for all folds\n"
      << log_;
}

// Exact copies that chain five scenes of 4 images (20 of 40) beyond one
// fold's share (10 images of 4 folds): each picture c_i is in scenes i and
// i+1.  By their lowest image, c0 joins scenes 0 and 1, c2 scenes 2 and 3,
// and c1 and c3 would make groups of 12: their copies stay apart, as kept
// leaks at distance 0, and so do both pairs of c1's copies with its near
// copy in scene s0.  foldReport counts exactly those, exact and near, and
// without a limit the copies are joined as before.
TEST_F(DuplicateFoldsTest, ExactCopiesBeyondAFoldAreKeptLeaks) {
  std::mt19937_64 random(17);
  std::vector<uint64_t> copy(4);
  for (uint64_t& c : copy) c = random();
  std::vector<std::string> names;
  std::vector<uint64_t> hashes;
  auto add = [&](const std::string& scene, uint64_t hash) {
    names.push_back(scene + "/" + std::to_string(names.size()) + ".png");
    hashes.push_back(hash);
  };
  for (size_t i = 0; i < 5; ++i) {
    const std::string scene = "c" + std::to_string(i);
    add(scene, i > 0 ? copy[i - 1] : random());
    add(scene, i < 4 ? copy[i] : random());
    add(scene, random());
    add(scene, random());
  }
  for (int i = 0; i < 10; ++i) {
    const std::string scene = "s" + std::to_string(i);
    add(scene, i == 0 ? copy[1] ^ 1 : random());
    add(scene, random());
  }
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  for (size_t i = 0; i < names.size(); ++i) {
    std::filesystem::create_directories(
        dir_.path(names[i].substr(0, names[i].find('/'))));
    ASSERT_TRUE(cv::imwrite(dir_.path(names[i]), imageWithHash(hashes[i])));
    sequence.appendName(names[i]);
  }
  ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));

  MakeFoldLabelsSettings s;
  s.folds = 4;
  s.keptLeaks = dir_.path("kept.csv");
  std::string table;
  ASSERT_EQ(labels(s, table), 0) << log_;
  EXPECT_NE(table.find("kept leaks: 2 near pairs and 2 pairs of exact copies "
                       "between 4 groups, 0 to 1 bit apart"),
            std::string::npos)
      << table;
  EXPECT_NE(log_.find("-W- 2 pairs of exact copies are left across groups (2 "
                      "pictures): joining them would make a group larger "
                      "than a fold (10 images, 25.0%)"),
            std::string::npos)
      << log_;
  EXPECT_EQ(readFile(dir_.path("kept.csv")),
            "index,name,index2,name2,distance\n"
            "5,c1/5.png,8,c2/8.png,0\n"
            "5,c1/5.png,20,s0/20.png,1\n"
            "8,c2/8.png,20,s0/20.png,1\n"
            "13,c3/13.png,16,c4/16.png,0\n");
  const std::vector<int> foldOf =
      imageFolds(readFile(dir_.path("labels.txt")), names.size());
  std::vector<size_t> test(4, 0);
  for (int f : foldOf) ++test[static_cast<size_t>(f)];
  EXPECT_EQ(test, (std::vector<size_t>{10, 10, 10, 10}));

  ASSERT_EQ(report(), 0) << log_;
  const auto json = nlohmann::json::parse(readFile(dir_.path("report.json")));
  const std::vector<std::tuple<size_t, size_t, bool>> kept = {
      {5, 8, true}, {5, 20, false}, {8, 20, false}, {13, 16, true}};
  for (int k = 0; k < 4; ++k) {
    size_t exact = 0, near = 0;
    for (const auto& [a, b, isExact] : kept) {
      if ((foldOf[a] == k) != (foldOf[b] == k)) ++(isExact ? exact : near);
    }
    EXPECT_EQ(json["perFold"][k]["exactDuplicateLeaks"]["count"], exact) << k;
    EXPECT_EQ(json["perFold"][k]["nearDuplicateLeaks"]["count"], near) << k;
  }

  // A -maxGroupShare above what a fold may hold is the copies' limit too
  // (11 images): the warning names it as that, not as a fold.
  s.maxGroupShare = 0.275;
  ASSERT_EQ(labels(s, table), 0) << log_;
  EXPECT_NE(log_.find("joining them would make a group larger than the "
                      "limit of 11 images (27.5%, -maxGroupShare); they are "
                      "kept leaks"),
            std::string::npos)
      << log_;

  s.maxGroupShare = 1;
  ASSERT_EQ(labels(s, table), 0) << log_;
  EXPECT_NE(table.find("kept leaks: none"), std::string::npos) << table;
  const std::vector<int> joined =
      imageFolds(readFile(dir_.path("labels.txt")), names.size());
  for (size_t i = 1; i < 20; ++i) EXPECT_EQ(joined[i], joined[0]) << i;
}

// Six chains of four scenes of 4 images, each scene sharing an exact copy
// with the next, and a scene alone: 100 images in 10 folds, no near pairs
// at -hamming 0.  No balance of the chains' groups within what a fold may
// hold (12 images) brings every fold within 2 points, so the exact limit
// goes down below a fold, to 5 images.  The warning of the copies left
// apart names that limit as what it is: not a fold's.
TEST_F(DuplicateFoldsTest, AnExactLimitBelowAFoldIsNamedAsSuch) {
  std::mt19937_64 random(29);
  tbkImageSequence sequence;
  sequence.setDirectory(dir_.path() + "/");
  auto add = [&](const std::string& scene, uint64_t hash) {
    const std::string name =
        scene + "/" + std::to_string(sequence.size()) + ".png";
    std::filesystem::create_directories(dir_.path(scene));
    ASSERT_TRUE(cv::imwrite(dir_.path(name), imageWithHash(hash)));
    sequence.appendName(name);
  };
  for (int c = 0; c < 6; ++c) {
    std::vector<uint64_t> copy(3);
    for (uint64_t& h : copy) h = random();
    for (int s = 0; s < 4; ++s) {
      const std::string scene =
          "c" + std::to_string(c) + "s" + std::to_string(s);
      add(scene, s > 0 ? copy[s - 1] : random());
      add(scene, s < 3 ? copy[s] : random());
      add(scene, random());
      add(scene, random());
    }
  }
  for (int i = 0; i < 4; ++i) add("alone", random());
  ASSERT_TRUE(sequence.write(dir_.path("seq.xml")));

  MakeFoldLabelsSettings s;
  s.folds = 10;
  s.hamming = 0;
  std::string table;
  ASSERT_EQ(labels(s, table), 0) << log_;
  EXPECT_NE(table.find("(limit: 5 images)"), std::string::npos) << table;
  EXPECT_NE(log_.find("-W- 18 pairs of exact copies are left across groups "
                      "(18 pictures): joining them would make a group larger "
                      "than the limit of 5 images (5.0%) for exact copies, "
                      "lowered from what a fold may hold (12 images) so that "
                      "every fold comes within 2 points of its share; they "
                      "are kept leaks, listed with -keptLeaks"),
            std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("larger than a fold"), std::string::npos) << log_;
}

namespace {

// A decoded image's fingerprint of pixels `exact` and difference hash
// `difference`.
ImageFingerprint printWith(uint64_t exact, uint64_t difference) {
  ImageFingerprint print;
  print.decoded = true;
  print.exact = exact;
  print.difference = difference;
  return print;
}

// The test images of each of `folds` folds, from the scenes' folds.
std::vector<size_t> testImagesPerFold(const SceneKeys& keys,
                                      const std::vector<int>& foldOf,
                                      int folds) {
  std::vector<size_t> test(static_cast<size_t>(folds), 0);
  for (size_t s = 0; s < foldOf.size(); ++s) {
    test[static_cast<size_t>(foldOf[s])] += keys.sizes[s];
  }
  return test;
}

}  // namespace

// Two scenes of 25 images and a chain of 40 one-image scenes over 3 folds:
// at the first limit (15 images) the chain's groups cannot fill the third
// fold (35 / 25 / 30 images), so the default limit goes down until they can
// (2 images); a limit given is kept as given.
TEST(DuplicateLimitTest, DefaultLimitGoesDownUntilFoldsComeClose) {
  tbkImageSequence names;
  std::vector<ImageFingerprint> prints;
  auto add = [&](const std::string& name, uint64_t hash) {
    names.appendName(name);
    prints.push_back(printWith(0x1000 + prints.size(), hash));
  };
  std::mt19937_64 random(3);
  for (const char* scene : {"A", "B"}) {
    for (int i = 0; i < 25; ++i) {
      // Random hashes: some 32 bits from each other and from the chain.
      add(std::string(scene) + "/" + std::to_string(i) + ".png",
          random() | (uint64_t{1} << 63));
    }
  }
  for (int j = 0; j < 40; ++j) {
    add("c" + std::to_string(j) + "/x.png", (uint64_t{2} << j) - 1);
  }
  SceneKeys keys;
  ASSERT_TRUE(findSceneKeys(names, {}, true, keys).ok());
  DuplicateGroups groups;
  std::vector<int> foldOf;
  ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 3, 1, std::nullopt, 1,
                                  groups, foldOf)
                  .ok());
  EXPECT_EQ(groups.limit, 2u);
  EXPECT_EQ(testImagesPerFold(keys, foldOf, 3),
            (std::vector<size_t>{31, 29, 30}));
  ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 3, 1, std::nullopt, 1,
                                  groups, foldOf, 1.0 / 6)
                  .ok());
  EXPECT_EQ(groups.limit, 15u);
  EXPECT_EQ(testImagesPerFold(keys, foldOf, 3),
            (std::vector<size_t>{35, 25, 30}));
  EXPECT_EQ(keptImagePairs(groups), 2u);
}

// A chain of near pairs through the 10 scenes of a class of 20% (2 images
// each), beside 40 scenes of the other class: the first limit (10 images)
// balances the folds' sizes, but a group of 10 images of the small class
// forces its fold's share of it to 45% at least.  With classes the default
// goes down until the stratified folds are as even as the scenes' own
// (here: even, a group of 2 chained scenes in each fold); a limit given is
// kept, and without classes the first limit stays.
TEST(DuplicateLimitTest, StratifiedDefaultLimitGoesDownForClassBalance) {
  tbkImageSequence names;
  std::vector<ImageFingerprint> prints;
  std::mt19937_64 random(8);
  for (int s = 0; s < 50; ++s) {
    for (int i = 0; i < 2; ++i) {
      const bool chained = s < 10;
      names.appendName("s" + std::to_string(s) + "/c" + (chained ? "A" : "B") +
                       "_" + std::to_string(i) + ".png");
      prints.push_back(printWith(0x1000 + prints.size(),
                                 chained ? (uint64_t{2} << (2 * s + i)) - 1
                                         : random() | (uint64_t{1} << 63)));
    }
  }
  for (const bool stratified : {true, false}) {
    SceneKeys keys;
    KeyPatterns patterns;
    if (stratified) patterns.classKey = "/c([AB])_";
    ASSERT_TRUE(findSceneKeys(names, patterns, true, keys).ok());
    DuplicateGroups groups;
    std::vector<int> foldOf;
    ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 5, 1, std::nullopt, 1,
                                    groups, foldOf)
                    .ok());
    EXPECT_EQ(groups.limit, stratified ? 4u : 10u);
    if (stratified) {
      const SceneFolds made = describeFolds(keys, 5, foldOf);
      for (uint64_t d : made.deviations) EXPECT_EQ(d, 0u);
      ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 5, 1, std::nullopt,
                                      1, groups, foldOf, 0.1)
                      .ok());
      EXPECT_EQ(groups.limit, 10u);
    }
  }
}

// Six chains of four scenes of 4 images, each scene sharing an exact copy
// with the next, and one scene alone: 100 images in 10 folds.  Joined as
// far as a fold may hold (12 images), each chain is a group of 12 and a
// scene of 4, which no balance of 10 folds brings within 2 points (a fold
// of 4%); no near limit changes that, so the exact limit goes down, to 5
// images (8 leaves groups of 8, two folds of 16), where every copy is left
// apart and every fold holds 8 or 12.
TEST(DuplicateLimitTest, ExactLimitGoesDownWhenNoNearLimitBalances) {
  tbkImageSequence names;
  std::vector<ImageFingerprint> prints;
  auto add = [&](const std::string& scene, uint64_t picture) {
    names.appendName(scene + "/" + std::to_string(prints.size()) + ".png");
    // Distinct hashes, searched at 0 bits: no near pairs.
    prints.push_back(printWith(picture, picture * 0x9E3779B97F4A7C15));
  };
  uint64_t pictures = 0;
  for (int c = 0; c < 6; ++c) {
    const uint64_t first = pictures;
    pictures += 3;  // the copies between scenes 0-1, 1-2 and 2-3
    for (int s = 0; s < 4; ++s) {
      const std::string scene =
          "c" + std::to_string(c) + "s" + std::to_string(s);
      add(scene, s > 0 ? first + s - 1 : pictures++);
      add(scene, s < 3 ? first + s : pictures++);
      add(scene, pictures++);
      add(scene, pictures++);
    }
  }
  for (int i = 0; i < 4; ++i) add("alone", pictures++);
  SceneKeys keys;
  ASSERT_TRUE(findSceneKeys(names, {}, true, keys).ok());
  DuplicateGroups groups;
  std::vector<int> foldOf;
  ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 10, 0, std::nullopt, 1,
                                  groups, foldOf)
                  .ok());
  EXPECT_EQ(groups.exactLimit, 5u);
  EXPECT_EQ(groups.limit, 5u);
  EXPECT_EQ(groups.groups, 25u);
  EXPECT_EQ(keptExactPairs(groups), 18u);
  for (size_t t : testImagesPerFold(keys, foldOf, 10)) {
    EXPECT_TRUE(t == 8 || t == 12) << t;
  }
  // A limit given is kept: the chains' groups of 12 stay.
  ASSERT_TRUE(joinDuplicateScenes(names, prints, keys, 10, 0, std::nullopt, 1,
                                  groups, foldOf, 0.05)
                  .ok());
  EXPECT_EQ(groups.exactLimit, 12u);
  EXPECT_EQ(keptExactPairs(groups), 6u);
}
}  // namespace tobrik
