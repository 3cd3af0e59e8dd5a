#include "duplicates/duplicateLeaks.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "duplicates/exactGroups.h"
#include "duplicates/orientedPairs.h"
#include "folds/foldRuns.h"

namespace tobrik {

namespace {

// Distinct (fold, image) entries.  Sorted and made unique whenever they have
// doubled, so that they take the memory of the distinct entries, not that of
// the pairs, which add the same test image again and again.
class ImageSet {
 public:
  void add(int fold, uint32_t image) {
    entries_.push_back(uint64_t{static_cast<uint32_t>(fold)} << 32 | image);
    if (entries_.size() >= compactAt_) {
      compact();
      compactAt_ = std::max(kLeast, 2 * entries_.size());
    }
  }
  void compact() {
    std::sort(entries_.begin(), entries_.end());
    entries_.erase(std::unique(entries_.begin(), entries_.end()),
                   entries_.end());
  }
  void addAll(const ImageSet& other) {
    entries_.insert(entries_.end(), other.entries_.begin(),
                    other.entries_.end());
  }
  // The distinct images per fold; compacts first.
  std::vector<size_t> perFold(size_t folds) {
    compact();
    std::vector<size_t> counts(folds, 0);
    for (uint64_t e : entries_) {
      const size_t fold = static_cast<size_t>(e >> 32);
      if (fold < folds) ++counts[fold];
    }
    return counts;
  }

 private:
  static constexpr size_t kLeast = 4096;
  std::vector<uint64_t> entries_;
  size_t compactAt_ = kLeast;
};

// A pair of groups found by the near search, by the groups' positions in
// the search.
struct FoundPair {
  uint32_t first, second;
  int distance;
  bool exact;
  std::vector<int> leakFolds;
  Orientation orientation;  // of the second group's picture from the first's
};

// What one thread gathers: per fold and kind, the count, the first pairs and
// the test images; per fold the pairs with the same file name; the pairs of
// groups.
struct Gathered {
  explicit Gathered(size_t folds)
      : exact(folds), near(folds), sameFileName(folds) {}
  std::vector<DuplicateLeaks> exact, near;
  ImageSet exactTests, nearTests;
  std::vector<SameFileNameLeaks> sameFileName;
  std::vector<FoundPair> pairs;
};

void addSameFileName(SameFileNameLeaks& into, size_t count,
                     const DuplicatePair& first) {
  into.count += count;
  if (!into.first || first < *into.first) into.first = first;
}

// Keeps `pair` among the first ones, without counting it.
void listFirst(DuplicateLeaks& leaks, const DuplicatePair& pair) {
  std::vector<DuplicatePair>& first = leaks.first;
  if (first.size() == kFirstPairs && !(pair < first.back())) return;
  first.insert(std::upper_bound(first.begin(), first.end(), pair), pair);
  if (first.size() > kFirstPairs) first.pop_back();
}

void keepFirst(DuplicateLeaks& leaks, const DuplicatePair& pair) {
  ++leaks.count;
  listFirst(leaks, pair);
}

void merge(DuplicateLeaks& into, const DuplicateLeaks& from) {
  into.count += from.count;
  into.first.insert(into.first.end(), from.first.begin(), from.first.end());
  std::sort(into.first.begin(), into.first.end());
  if (into.first.size() > kFirstPairs) into.first.resize(kFirstPairs);
}

// What an image is in one fold.
enum class Role : uint8_t { kNone, kTest, kTraining, kBoth };

Role roleIn(const RunRoles& run, int fold) {
  if (run.scenes == 0) return Role::kNone;
  const uint32_t test = run.testScenes(fold);
  if (test == 0) return Role::kTraining;
  return test >= run.scenes ? Role::kTest : Role::kBoth;
}
bool isTest(Role r) { return r == Role::kTest || r == Role::kBoth; }
bool isTrain(Role r) { return r == Role::kTraining || r == Role::kBoth; }

// Images of one or two exact groups, whose pairs are counted by arithmetic
// instead of one by one: a group of a million equal frames has half a
// billion million pairs.  A pair {a < b} leaks in fold k as (a, b) when a is
// test and b training data there, else as (b, a) when b is test and a
// training data; it is one pair either way, and pairs of images with the
// same name are left out.  Within one group every pair of members counts;
// between two groups (sides 0 and 1) the pairs across.
struct Member {
  uint32_t index;
  uint32_t name;      // equal for equal names
  uint32_t fileName;  // equal for equal last parts of the names
  uint8_t side;
  const RunRoles* run;
};

// Per name and side within one fold: members active (in a scene), test only
// and both.
struct Tally {
  int64_t active = 0, test = 0, both = 0;
  int64_t training() const { return active - test - both; }
};

// Pairs of a set with t test-only, r training-only and b both members.
int64_t pairsWithin(const Tally& c) {
  const int64_t r = c.training();
  return c.test * r + c.test * c.both + r * c.both + c.both * (c.both - 1) / 2;
}
int64_t pairsAcross(const Tally& a, const Tally& b) {
  const int64_t ta = a.test + a.both, ra = a.training() + a.both;
  const int64_t tb = b.test + b.both, rb = b.training() + b.both;
  return ta * rb + tb * ra - a.both * b.both;
}

struct LeakSink {
  std::vector<Gathered>& gathered;
  const LeakMarker& marker;

  void mark(int fold, size_t test) const {
    if (marker) marker(fold, test);
  }
};

// A class's tally on one side in one fold: its test members from `here`
// (counted in the fold), its active members from `active` (counted once for
// the set).  Classes are names or file names, keyed by side and number.
uint64_t classKey(uint8_t side, uint32_t cls) {
  return uint64_t{side} << 32 | cls;
}
using ClassTallies = std::unordered_map<uint64_t, Tally>;
Tally tallyOf(const ClassTallies& here, const ClassTallies& active,
              uint8_t side, uint32_t cls) {
  Tally t;
  const auto act = active.find(classKey(side, cls));
  if (act != active.end()) t.active = act->second.active;
  const auto found = here.find(classKey(side, cls));
  if (found != here.end()) {
    t.test = found->second.test;
    t.both = found->second.both;
  }
  return t;
}

// The pairs within each class, summed: a class without test members in the
// fold (none in `here`) has no leaking pair.
int64_t pairsOfClasses(const ClassTallies& here, const ClassTallies& active,
                       bool across) {
  int64_t pairs = 0;
  std::unordered_set<uint32_t> seen;
  for (const auto& entry : here) {
    const uint32_t cls = static_cast<uint32_t>(entry.first);
    if (!seen.insert(cls).second) continue;
    pairs += across ? pairsAcross(tallyOf(here, active, 0, cls),
                                  tallyOf(here, active, 1, cls))
                    : pairsWithin(tallyOf(here, active, 0, cls));
  }
  return pairs;
}

// Counts, lists and marks the leaking pairs of a set of members (ascending
// by index): within them when `across` is false, else between side 0 and
// side 1; gathers their distinct test images and the pairs with the same
// file name.  run() returns the folds in which some pair leaks, ascending.
//
// The pairs whose names differ but end in the same file name are counted by
// the same arithmetic as those of equal names: the pairs within each file
// name, less those within each name (names nest in file names).  So the
// hint sees every pair of a group of a million frames without visiting one.
class SetLeaks {
 public:
  SetLeaks(const std::vector<Member>& members, bool across, bool exact,
           int distance, Orientation orientation, unsigned thread,
           const LeakSink& sink)
      : members_(members),
        across_(across),
        exact_(exact),
        distance_(distance),
        orientation_(orientation),
        into_(sink.gathered[thread]),
        sink_(sink) {}

  std::vector<int> run() {
    findSameNames();
    tallyActive();
    listTestEntries();
    std::vector<int> leakFolds;
    for (size_t from = 0; from < entries_.size();) {
      const int fold = entries_[from].first;
      size_t to = from;
      while (to < entries_.size() && entries_[to].first == fold) ++to;
      if (countFold(fold, from, to)) leakFolds.push_back(fold);
      from = to;
    }
    return leakFolds;
  }

 private:
  // The tallies of one fold: per side, and per side and name or file name.
  struct FoldTallies {
    Tally side[2];
    ClassTallies byName, byFileName;
  };

  // Per test member of a fold (by position in the fold's tests), the
  // members that are both test and training data after it, on its partner
  // side: all, of its name and of its file name.
  struct BothAfter {
    std::vector<int64_t> all, named, fileNamed;
  };

  // Same names are rare; without them the name bookkeeping is skipped.  So
  // is that of file names when no two names share one.
  void findSameNames() {
    std::unordered_set<uint32_t> names;
    std::unordered_map<uint32_t, uint32_t> nameOfFileName;
    for (const Member& m : members_) {
      if (!names.insert(m.name).second) sameNames_ = true;
      if (nameOfFileName.emplace(m.fileName, m.name).first->second != m.name) {
        sameFileNames_ = true;
      }
    }
  }

  // The members in a scene, counted once for the set.
  void tallyActive() {
    for (const Member& m : members_) {
      if (m.run->scenes == 0) continue;
      ++active_[m.side].active;
      if (sameNames_) ++activeByName_[classKey(m.side, m.name)].active;
      if (sameFileNames_) {
        ++activeByFileName_[classKey(m.side, m.fileName)].active;
      }
    }
  }

  // (fold, member position) for every test fold of every member, by fold.
  void listTestEntries() {
    for (uint32_t p = 0; p < members_.size(); ++p) {
      for (const auto& test : members_[p].run->tests) {
        entries_.emplace_back(test.first, p);
      }
    }
    std::sort(entries_.begin(), entries_.end());
  }

  uint8_t partnerSide(const Member& x) const {
    return across_ ? static_cast<uint8_t>(1 - x.side) : x.side;
  }

  // Whether y, of another name, makes a leaking pair with test member x
  // (role rx) in `fold` that x stands for as its test image.
  bool pairsWith(const Member& x, Role rx, const Member& y, int fold) const {
    if (across_ ? y.side == x.side : y.index == x.index) return false;
    if (y.name == x.name) return false;
    const Role ry = roleIn(*y.run, fold);
    if (!isTrain(ry)) return false;
    return !(y.index < x.index && isTest(ry) && isTrain(rx));
  }

  FoldTallies tallyFold(int fold, size_t from, size_t to) const {
    FoldTallies tallies;
    tallies.side[0] = active_[0];
    tallies.side[1] = active_[1];
    for (size_t e = from; e < to; ++e) {
      const Member& m = members_[entries_[e].second];
      const Role role = roleIn(*m.run, fold);
      (role == Role::kTest ? tallies.side[m.side].test
                           : tallies.side[m.side].both)++;
      if (sameNames_) {
        Tally& t = tallies.byName[classKey(m.side, m.name)];
        (role == Role::kTest ? t.test : t.both)++;
      }
      if (sameFileNames_) {
        Tally& t = tallies.byFileName[classKey(m.side, m.fileName)];
        (role == Role::kTest ? t.test : t.both)++;
      }
    }
    return tallies;
  }

  // Counts the pairs of `fold` (entries [from, to)) and, when some leak,
  // lists and marks them; returns whether some leak.
  bool countFold(int fold, size_t from, size_t to) {
    const FoldTallies tallies = tallyFold(fold, from, to);
    // Less the pairs of equal names.
    const int64_t namePairs =
        sameNames_ ? pairsOfClasses(tallies.byName, activeByName_, across_) : 0;
    const int64_t count =
        (across_ ? pairsAcross(tallies.side[0], tallies.side[1])
                 : pairsWithin(tallies.side[0])) -
        namePairs;
    if (count <= 0) return false;
    const int64_t fileNamePairs =
        sameFileNames_
            ? pairsOfClasses(tallies.byFileName, activeByFileName_, across_) -
                  namePairs
            : 0;
    kindIn(fold).count += static_cast<size_t>(count);
    into_.sameFileName[static_cast<size_t>(fold)].count +=
        static_cast<size_t>(std::max<int64_t>(fileNamePairs, 0));
    listFold(fold, from, to, tallies, fileNamePairs <= 0);
    return true;
  }

  DuplicateLeaks& kindIn(int fold) const {
    return exact_ ? into_.exact[static_cast<size_t>(fold)]
                  : into_.near[static_cast<size_t>(fold)];
  }

  // The fold's test members, each once, with their roles.
  std::vector<std::pair<uint32_t, Role>> testsOf(int fold, size_t from,
                                                 size_t to) const {
    std::vector<std::pair<uint32_t, Role>> tests;  // (position, role)
    for (size_t e = from; e < to; ++e) {
      const uint32_t p = entries_[e].second;
      if (tests.empty() || tests.back().first != p) {
        tests.emplace_back(p, roleIn(*members_[p].run, fold));
      }
    }
    return tests;
  }

  // Members that are both, after each test member: for the pairs in which
  // the test member is the lower index.
  BothAfter bothAfter(
      const std::vector<std::pair<uint32_t, Role>>& tests) const {
    BothAfter result{std::vector<int64_t>(tests.size()),
                     std::vector<int64_t>(tests.size()),
                     std::vector<int64_t>(tests.size())};
    int64_t after[2] = {0, 0};
    std::unordered_map<uint64_t, int64_t> afterNamed, afterFileName;
    for (size_t q = tests.size(); q-- > 0;) {
      const Member& x = members_[tests[q].first];
      const uint8_t partner = partnerSide(x);
      result.all[q] = after[partner];
      result.named[q] = sameNames_ ? afterNamed[classKey(partner, x.name)] : 0;
      result.fileNamed[q] =
          sameFileNames_ ? afterFileName[classKey(partner, x.fileName)] : 0;
      if (tests[q].second == Role::kBoth) {
        ++after[x.side];
        if (sameNames_) ++afterNamed[classKey(x.side, x.name)];
        if (sameFileNames_) ++afterFileName[classKey(x.side, x.fileName)];
      }
    }
    return result;
  }

  // Visits every test member of the fold: gathers it as a test image with a
  // duplicate in training, marks it, lists its first pairs and the fold's
  // first pair with the same file name (unless `sameFileListed`).
  void listFold(int fold, size_t from, size_t to, const FoldTallies& tallies,
                bool sameFileListed) {
    const std::vector<std::pair<uint32_t, Role>> tests =
        testsOf(fold, from, to);
    const BothAfter after = bothAfter(tests);
    ImageSet& testImages = exact_ ? into_.exactTests : into_.nearTests;
    size_t listed = 0;
    for (size_t q = 0; q < tests.size(); ++q) {
      const Member& x = members_[tests[q].first];
      const Role rx = tests[q].second;
      const uint8_t partner = partnerSide(x);
      const Tally& p = tallies.side[partner];
      const Tally same =
          sameNames_ ? tallyOf(tallies.byName, activeByName_, partner, x.name)
                     : Tally{};
      // x is a test image with a duplicate in training when a training
      // member on the partner side carries another name, whichever of the
      // two stands as the pair's test image; without equal names the only
      // one of its name is x itself, when it is both.
      int64_t partners =
          (p.training() + p.both) - (same.training() + same.both);
      if (!sameNames_ && !across_ && rx == Role::kBoth) --partners;
      if (partners > 0) testImages.add(fold, x.index);
      const int64_t valid =
          rx == Role::kTest
              ? (p.training() + p.both) - (same.training() + same.both)
              : (p.training() - same.training()) +
                    (after.all[q] - after.named[q]);
      if (valid <= 0) continue;
      if (!sameFileListed) {
        const Tally file =
            tallyOf(tallies.byFileName, activeByFileName_, partner, x.fileName);
        const int64_t withFileName =
            rx == Role::kTest
                ? (file.training() + file.both) - (same.training() + same.both)
                : (file.training() - same.training()) +
                      (after.fileNamed[q] - after.named[q]);
        sameFileListed = withFileName > 0 && listSameFileName(fold, x, rx);
      }
      sink_.mark(fold, x.index);
      for (size_t k = 0; k < members_.size() && listed < kFirstPairs; ++k) {
        const Member& y = members_[k];
        if (!pairsWith(x, rx, y, fold)) continue;
        listFirst(kindIn(fold), DuplicatePair{x.index, y.index, distance_,
                                              orientationOf(x, y)});
        ++listed;
      }
    }
  }

  // The first pair with the same file name: that of the lowest test member
  // with such a partner, which is then the lowest one.  Returns whether x
  // has one.
  bool listSameFileName(int fold, const Member& x, Role rx) {
    for (const Member& y : members_) {
      if (y.fileName != x.fileName || !pairsWith(x, rx, y, fold)) continue;
      addSameFileName(
          into_.sameFileName[static_cast<size_t>(fold)], 0,
          DuplicatePair{x.index, y.index, distance_, orientationOf(x, y)});
      return true;
    }
    return false;
  }

  // The orientation of y's picture from x's: side 1 is side 0 in
  // orientation_.
  Orientation orientationOf(const Member& x, const Member& y) const {
    if (x.side == y.side) return Orientation::kAsIs;
    return x.side == 0 ? orientation_ : inverseOf(orientation_);
  }

  const std::vector<Member>& members_;
  const bool across_, exact_;
  const int distance_;
  const Orientation orientation_;
  Gathered& into_;
  const LeakSink& sink_;
  bool sameNames_ = false, sameFileNames_ = false;
  ClassTallies activeByName_, activeByFileName_;
  Tally active_[2];
  std::vector<std::pair<int, uint32_t>> entries_;
};

std::vector<int> countSetLeaks(const std::vector<Member>& members, bool across,
                               bool exact, int distance,
                               Orientation orientation, unsigned thread,
                               const LeakSink& sink) {
  return SetLeaks(members, across, exact, distance, orientation, thread, sink)
      .run();
}

// Per fold, the blank test images beside a blank training image.  With b
// blank images that are active (in a scene), t of them test data only in a
// fold and o both test and training data there, b - t are training data:
// a test-only one counts when there is one at all, one that is both when
// there is another.
template <typename RunOf>
void countBlankTests(DuplicateReport& report, RunOf&& runOf) {
  const size_t folds = report.perFold.size();
  std::vector<size_t> testOnly(folds, 0), both(folds, 0);
  size_t active = 0;
  for (size_t i : report.blank) {
    const RunRoles& run = runOf(i);
    if (run.scenes == 0) continue;
    ++active;
    for (const auto& [fold, scenes] : run.tests) {
      if (fold < 0 || static_cast<size_t>(fold) >= folds) continue;
      (scenes >= run.scenes ? testOnly : both)[static_cast<size_t>(fold)]++;
    }
  }
  for (size_t f = 0; f < folds; ++f) {
    const size_t training = active - testOnly[f];
    report.perFold[f].blankTestImages =
        (training > 0 ? testOnly[f] : 0) + (training > 1 ? both[f] : 0);
  }
}

}  // namespace

std::string_view fileNameOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

// One search for the leaks of a split, step by step: the exact groups, the
// names as numbers, the roles of the runs, the pairs within each group and
// across near groups on the threads, then what the threads gathered merged
// and the complete list made.
class LeakSearch {
 public:
  LeakSearch(const tbkImageSequence& names,
             const std::vector<ImageFingerprint>& prints, const Split& split,
             int maxDistance, unsigned threads, const LeakMarker& marker)
      : names_(names),
        prints_(prints),
        folds_(static_cast<size_t>(std::max(split.folds, 0))),
        threads_(std::max(1u, threads)),
        maxDistance_(maxDistance),
        groups_(groupExactPrints(prints)),
        runs_(runRoles(split, static_cast<int64_t>(names.size()))),
        gathered_(threads_, Gathered(folds_)),
        sink_{gathered_, marker} {}

  // Fails, with nothing handed to the marker, when the near search does.
  Status run(DuplicateReport& report) {
    report_.maxDistance = maxDistance_;
    report_.perFold.resize(folds_);
    report_.blank = groups_.blank;
    report_.undecodable = groups_.undecodable;
    for (size_t i : report_.undecodable) {
      report_.problems.push_back(prints_[i].problem);
    }
    numberNames();
    countBlankTests(report_,
                    [&](size_t i) -> const RunRoles& { return runOf(i); });
    // The near pairs first: a search that fails has marked nothing.  The
    // counts do not depend on the order.
    if (Status searched = countNearPairs(); !searched) return searched;
    countWithinGroups();
    mergeFolds();
    listGroups();
    report = std::move(report_);
    return Status();
  }

 private:
  const RunRoles& runOf(size_t image) const { return runAt(runs_, image); }

  // Names and their file names as numbers, equal for equal ones, where
  // groups need them.
  void numberNames() {
    bool anyGroup = false;
    for (size_t g = 0; g < groups_.count(); ++g) {
      anyGroup = anyGroup || groups_.size(g) > 1;
    }
    if (!anyGroup) return;
    nameIds_.resize(names_.size());
    fileNameIds_.resize(names_.size());
    std::unordered_map<std::string_view, uint32_t> ids, fileIds;
    ids.reserve(groups_.order.size());
    for (uint32_t i : groups_.order) {
      const std::string_view name = names_.nameView(i);
      nameIds_[i] =
          ids.emplace(name, static_cast<uint32_t>(ids.size())).first->second;
      fileNameIds_[i] =
          fileIds
              .emplace(fileNameOf(name), static_cast<uint32_t>(fileIds.size()))
              .first->second;
    }
  }

  void membersOf(size_t g, uint8_t side, std::vector<Member>& into) const {
    for (size_t at = groups_.starts[g]; at < groups_.starts[g + 1]; ++at) {
      const uint32_t i = groups_.order[at];
      into.push_back(Member{i, nameIds_[i], fileNameIds_[i], side, &runOf(i)});
    }
  }

  // The pairs within each group.
  void countWithinGroups() {
    for (size_t g = 0; g < groups_.count(); ++g) {
      if (groups_.size(g) > 1) multiple_.push_back(g);
    }
    withinFolds_.resize(multiple_.size());
    forEachOnThreads(
        multiple_.size(), threads_, [&](unsigned thread, size_t k) {
          std::vector<Member> members;
          membersOf(multiple_[k], 0, members);
          withinFolds_[k] = countSetLeaks(members, false, true, 0,
                                          Orientation::kAsIs, thread, sink_);
        });
  }

  // The pairs across groups whose hashes lie within the distance.
  Status countNearPairs() {
    return forEachNearPairAnyOrientation(
        groups_.hashes(prints_), groupOrientedHashes(prints_, groups_),
        groupCroppedHashes(prints_, groups_), maxDistance_, threads_,
        [&](unsigned thread, uint32_t ga, uint32_t gb, int distance,
            Orientation orientation) {
          const bool exact = prints_[groups_.first(ga)].exact ==
                             prints_[groups_.first(gb)].exact;
          if (groups_.size(ga) > 1 || groups_.size(gb) > 1) {
            countGroupPair(thread, ga, gb, distance, exact, orientation);
          } else {
            countImagePair(thread, ga, gb, distance, exact, orientation);
          }
        });
  }

  // Two near groups, one of several images at least: by arithmetic.
  void countGroupPair(unsigned thread, uint32_t ga, uint32_t gb, int distance,
                      bool exact, Orientation orientation) const {
    std::vector<Member> members;
    membersOf(ga, 0, members);
    membersOf(gb, 1, members);
    // Two groups of one name are one file, no duplicate (as for single
    // images).
    if (std::all_of(members.begin(), members.end(), [&](const Member& m) {
          return m.name == members[0].name;
        })) {
      return;
    }
    std::sort(
        members.begin(), members.end(),
        [](const Member& x, const Member& y) { return x.index < y.index; });
    gathered_[thread].pairs.push_back(
        FoundPair{ga, gb, distance, exact,
                  countSetLeaks(members, true, exact, distance, orientation,
                                thread, sink_),
                  orientation});
  }

  // Two near single images: in each fold where one is test and the other
  // training data.
  void countImagePair(unsigned thread, uint32_t ga, uint32_t gb, int distance,
                      bool exact, Orientation orientation) const {
    Gathered& into = gathered_[thread];
    const uint32_t a = std::min(groups_.first(ga), groups_.first(gb));
    const uint32_t b = std::max(groups_.first(ga), groups_.first(gb));
    const std::string_view nameA = names_.nameView(a);
    const std::string_view nameB = names_.nameView(b);
    if (nameA == nameB) return;
    const bool sameFileName = fileNameOf(nameA) == fileNameOf(nameB);
    const RunRoles& ra = runOf(a);
    const RunRoles& rb = runOf(b);
    FoundPair found{ga, gb, distance, exact, {}, orientation};
    // Of b's picture from a's.
    const Orientation fromA =
        groups_.first(ga) == a ? orientation : inverseOf(orientation);
    ImageSet& testImages = exact ? into.exactTests : into.nearTests;
    auto leak = [&](int fold, size_t test, size_t train) {
      DuplicateLeaks& kind = exact ? into.exact[static_cast<size_t>(fold)]
                                   : into.near[static_cast<size_t>(fold)];
      const DuplicatePair pair{test, train, distance,
                               test == a ? fromA : inverseOf(fromA)};
      keepFirst(kind, pair);
      if (sameFileName) {
        addSameFileName(into.sameFileName[static_cast<size_t>(fold)], 1, pair);
      }
      sink_.mark(fold, test);
      found.leakFolds.push_back(fold);
    };
    // The lower index stands as the test image where both ways hold; both
    // are test images with a duplicate in training then.
    for (const auto& [fold, scenes] : ra.tests) {
      if (rb.isTraining(fold)) {
        leak(fold, a, b);
        testImages.add(fold, a);
      }
    }
    for (const auto& [fold, scenes] : rb.tests) {
      if (!ra.isTraining(fold)) continue;
      testImages.add(fold, b);
      if (!(ra.testScenes(fold) > 0 && rb.isTraining(fold))) {
        leak(fold, b, a);
      }
    }
    std::sort(found.leakFolds.begin(), found.leakFolds.end());
    found.leakFolds.erase(
        std::unique(found.leakFolds.begin(), found.leakFolds.end()),
        found.leakFolds.end());
    into.pairs.push_back(std::move(found));
  }

  // What the threads gathered, per fold.
  void mergeFolds() {
    ImageSet exactTests, nearTests;
    for (const Gathered& g : gathered_) {
      exactTests.addAll(g.exactTests);
      nearTests.addAll(g.nearTests);
    }
    const std::vector<size_t> exactImages = exactTests.perFold(folds_);
    const std::vector<size_t> nearImages = nearTests.perFold(folds_);
    for (size_t f = 0; f < folds_; ++f) {
      FoldDuplicates& fold = report_.perFold[f];
      for (const Gathered& g : gathered_) {
        merge(fold.exact, g.exact[f]);
        merge(fold.near, g.near[f]);
        if (g.sameFileName[f].first) {
          addSameFileName(fold.sameFileName, g.sameFileName[f].count,
                          *g.sameFileName[f].first);
        } else {
          fold.sameFileName.count += g.sameFileName[f].count;
        }
      }
      fold.exact.testImages = exactImages[f];
      fold.near.testImages = nearImages[f];
    }
  }

  // The complete list: the groups with copies or a near duplicate, by their
  // first (lowest) image, then the pairs of groups by their positions.
  void listGroups() {
    std::vector<FoundPair> pairs;
    for (Gathered& g : gathered_) {
      for (FoundPair& p : g.pairs) pairs.push_back(std::move(p));
    }
    const size_t groups = groups_.count();
    const std::vector<uint32_t>& order = groups_.order;
    const std::vector<size_t>& starts = groups_.starts;
    constexpr size_t kUnlisted = SIZE_MAX;
    std::vector<size_t> position(groups, kUnlisted);
    // A group of one name is one file listed more than once, no copy.
    std::vector<char> copies(groups, 0), listed(groups, 0);
    for (size_t g : multiple_) {
      for (size_t at = starts[g] + 1; at < starts[g + 1]; ++at) {
        if (names_.nameView(order[at]) != names_.nameView(order[starts[g]])) {
          copies[g] = listed[g] = 1;
          break;
        }
      }
    }
    for (const FoundPair& p : pairs) listed[p.first] = listed[p.second] = 1;
    std::vector<uint32_t> shown;
    for (size_t g = 0; g < groups; ++g) {
      if (listed[g]) shown.push_back(static_cast<uint32_t>(g));
    }
    std::sort(shown.begin(), shown.end(), [&](uint32_t x, uint32_t y) {
      return order[starts[x]] < order[starts[y]];
    });
    std::vector<std::vector<int>> foldsWithin(groups);
    for (size_t k = 0; k < multiple_.size(); ++k) {
      foldsWithin[multiple_[k]] = std::move(withinFolds_[k]);
    }
    report_.groups.reserve(shown.size());
    for (uint32_t g : shown) {
      position[g] = report_.groups.size();
      DuplicateGroup group;
      group.images.assign(
          order.begin() + static_cast<ptrdiff_t>(starts[g]),
          order.begin() + static_cast<ptrdiff_t>(starts[g + 1]));
      group.copies = copies[g] != 0;
      group.leakFolds = std::move(foldsWithin[g]);
      report_.groups.push_back(std::move(group));
    }
    report_.groupPairs.reserve(pairs.size());
    for (FoundPair& p : pairs) {
      const size_t x = position[p.first], y = position[p.second];
      report_.groupPairs.push_back(
          DuplicateGroupPair{std::min(x, y), std::max(x, y), p.distance,
                             p.exact, std::move(p.leakFolds),
                             x < y ? p.orientation : inverseOf(p.orientation)});
    }
    std::sort(report_.groupPairs.begin(), report_.groupPairs.end(),
              [](const DuplicateGroupPair& x, const DuplicateGroupPair& y) {
                return x.first != y.first ? x.first < y.first
                                          : x.second < y.second;
              });
  }

  const tbkImageSequence& names_;
  const std::vector<ImageFingerprint>& prints_;
  const size_t folds_;
  const unsigned threads_;
  const int maxDistance_;
  const ExactGroups groups_;
  const std::vector<RunRoles> runs_;
  std::vector<uint32_t> nameIds_, fileNameIds_;
  // Gathered per thread: each thread touches only its own.
  mutable std::vector<Gathered> gathered_;
  const LeakSink sink_;
  std::vector<size_t> multiple_;               // the groups of several images
  std::vector<std::vector<int>> withinFolds_;  // by entry of multiple_
  DuplicateReport report_;
};

}  // namespace

Status findDuplicateLeaks(const tbkImageSequence& names,
                          const std::vector<ImageFingerprint>& prints,
                          const Split& split, int maxDistance, unsigned threads,
                          DuplicateReport& report, const LeakMarker& marker) {
  report = DuplicateReport();
  return LeakSearch(names, prints, split, maxDistance, threads, marker)
      .run(report);
}

}  // namespace tobrik
