#include "duplicates/leakPairs.h"

#include <algorithm>

namespace tobrik {

ImageRoles::ImageRoles(const Split& split, int64_t images,
                       const std::vector<int32_t>& sceneNumbers)
    : runs_(runRoles(split, images)), sceneNumbers_(sceneNumbers) {}

bool ImageRoles::isTest(size_t image, int fold) const {
  return runAt(runs_, image).isTest(fold);
}

bool ImageRoles::isTraining(size_t image, int fold) const {
  return runAt(runs_, image).isTraining(fold);
}

bool ImageRoles::apartInSomeFold(size_t a, size_t b) const {
  for (const auto& [test, training] :
       {std::make_pair(a, b), std::make_pair(b, a)}) {
    for (const auto& [fold, scenes] : runAt(runs_, test).tests) {
      if (isTraining(training, fold)) return true;
    }
  }
  return false;
}

int64_t ImageRoles::scene(size_t image) const {
  const int64_t at = runAt(runs_, image).firstScene;
  if (at < 0) return -1;
  return static_cast<size_t>(at) < sceneNumbers_.size()
             ? sceneNumbers_[static_cast<size_t>(at)]
             : at + 1;
}

namespace {

// Visits the pairs of one fold between `left` and `right` (both ascending;
// the same list for the pairs within a group).  Each test image x is
// paired with the training images y of the other list; the pair is x's
// when x is the lower index, or when the lower one, y, is not itself the
// test image of it (y test and x training).  `pair.orientation` makes the
// right list's picture from the left's, so a test image on the right sees
// its partner through the inverse.
void visitPairs(const std::vector<uint32_t>& left,
                const std::vector<uint32_t>& right, LeakPair pair,
                const ImageRoles& roles, const tbkImageSequence& input,
                const LeakPairVisitor& visit) {
  const int fold = pair.fold;
  const bool within = &left == &right;
  // The test images of both sides in index order, each with its partners.
  std::vector<std::pair<uint32_t, const std::vector<uint32_t>*>> tests;
  for (uint32_t x : left) {
    if (roles.isTest(x, fold)) tests.emplace_back(x, &right);
  }
  if (!within) {
    for (uint32_t x : right) {
      if (roles.isTest(x, fold)) tests.emplace_back(x, &left);
    }
    std::sort(tests.begin(), tests.end());
  }
  const Orientation fromLeft = pair.orientation;
  for (const auto& [x, partners] : tests) {
    pair.orientation = partners == &right ? fromLeft : inverseOf(fromLeft);
    const bool xTraining = roles.isTraining(x, fold);
    const std::string_view name = input.nameView(x);
    for (uint32_t y : *partners) {
      if (y == x || !roles.isTraining(y, fold)) continue;
      if (y < x && xTraining && roles.isTest(y, fold)) continue;
      if (input.nameView(y) == name) continue;
      pair.testIndex = x;
      pair.trainIndex = y;
      visit(pair);
    }
  }
}

}  // namespace

void forEachLeakPair(const DuplicateReport& report, const ImageRoles& roles,
                     const tbkImageSequence& input,
                     const LeakPairVisitor& visit) {
  const size_t folds = report.perFold.size();
  // Per fold the groups and group pairs that leak there, so that each fold
  // visits only its own.
  std::vector<std::vector<size_t>> groupsIn(folds), pairsIn(folds);
  for (size_t g = 0; g < report.groups.size(); ++g) {
    for (int f : report.groups[g].leakFolds) {
      if (f >= 0 && static_cast<size_t>(f) < folds) {
        groupsIn[static_cast<size_t>(f)].push_back(g);
      }
    }
  }
  for (size_t p = 0; p < report.groupPairs.size(); ++p) {
    for (int f : report.groupPairs[p].leakFolds) {
      if (f >= 0 && static_cast<size_t>(f) < folds) {
        pairsIn[static_cast<size_t>(f)].push_back(p);
      }
    }
  }
  for (size_t f = 0; f < folds; ++f) {
    const int fold = static_cast<int>(f);
    for (size_t g : groupsIn[f]) {
      const std::vector<uint32_t>& members = report.groups[g].images;
      visitPairs(members, members, LeakPair{fold, true, 0, 0, 0, g}, roles,
                 input, visit);
    }
    for (size_t p : pairsIn[f]) {
      const DuplicateGroupPair& pair = report.groupPairs[p];
      visitPairs(report.groups[pair.first].images,
                 report.groups[pair.second].images,
                 LeakPair{fold, pair.exact, pair.distance, 0, 0, kAcrossGroups,
                          pair.orientation},
                 roles, input, visit);
    }
  }
}

}  // namespace tobrik
