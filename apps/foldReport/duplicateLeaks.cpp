#include "duplicateLeaks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "foldAudit.h"
#include "foldRuns.h"
#include "nearPairs.h"
#include "parallel.h"
#include "tbkLogger.h"

namespace {

constexpr size_t kUndecodableNamed = 5;

// In which folds the images of a run are test and training data: a run is
// training data in fold k when one of its covering scenes is not test data
// there, test data when one is.
struct RunRoles {
  int64_t first;
  uint32_t scenes;
  std::vector<std::pair<int, uint32_t>> tests;  // (fold, scenes), by fold

  uint32_t testScenes(int fold) const {
    auto at = std::lower_bound(
        tests.begin(), tests.end(), fold,
        [](const std::pair<int, uint32_t>& t, int f) { return t.first < f; });
    return at != tests.end() && at->first == fold ? at->second : 0;
  }
  bool isTraining(int fold) const { return scenes > testScenes(fold); }
};

// Only the folds in which a run is test data are kept: in all others every
// covering scene makes it training data.
std::vector<RunRoles> runRoles(const Split& split, int64_t images) {
  std::vector<RunRoles> runs;
  forEachSplitRun(split, images, [&](const SplitRun& covered) {
    RunRoles run{
        covered.first, static_cast<uint32_t>(covered.scenes.size()), {}};
    for (const FoldUse& use : covered.uses) {
      if (use.test > 0) run.tests.emplace_back(use.fold, use.test);
    }
    runs.push_back(std::move(run));
  });
  return runs;
}

// What one thread gathers: per fold and kind, the count and the first pairs.
struct Gathered {
  explicit Gathered(size_t folds) : exact(folds), near(folds) {}
  std::vector<DuplicateLeaks> exact, near;
};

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
  uint32_t name;  // equal for equal names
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
  std::atomic<bool>* marks;
  const MapColumns& columns;
  const std::vector<uint32_t>* positions;

  void mark(int fold, size_t test) const {
    const int64_t at =
        positions != nullptr ? (*positions)[test] : static_cast<int64_t>(test);
    const auto span = columns.columnsOf(at, at + 1);
    for (int c = span.first; c < span.second; ++c) {
      marks[static_cast<size_t>(fold) * static_cast<size_t>(columns.count()) +
            static_cast<size_t>(c)]
          .store(true, std::memory_order_relaxed);
    }
  }
};

// Counts, lists and marks the leaking pairs of `members` (ascending by
// index): within them when `across` is false, else between side 0 and side 1.
void countSetLeaks(const std::vector<Member>& members, bool across, bool exact,
                   int distance, unsigned thread, const LeakSink& sink) {
  // Same names are rare; without them the name bookkeeping is skipped.
  bool sameNames = false;
  {
    std::unordered_set<uint32_t> names;
    for (const Member& m : members) {
      if (!names.insert(m.name).second) sameNames = true;
    }
  }
  const auto key = [](uint8_t side, uint32_t name) {
    return uint64_t{side} << 32 | name;
  };
  std::unordered_map<uint64_t, Tally> activeByName;
  Tally active[2];
  for (const Member& m : members) {
    if (m.run->scenes == 0) continue;
    ++active[m.side].active;
    if (sameNames) ++activeByName[key(m.side, m.name)].active;
  }
  // (fold, member position) for every test fold of every member.
  std::vector<std::pair<int, uint32_t>> entries;
  for (uint32_t p = 0; p < members.size(); ++p) {
    for (const auto& test : members[p].run->tests) {
      entries.emplace_back(test.first, p);
    }
  }
  std::sort(entries.begin(), entries.end());
  Gathered& into = sink.gathered[thread];
  for (size_t from = 0; from < entries.size();) {
    const int fold = entries[from].first;
    size_t to = from;
    while (to < entries.size() && entries[to].first == fold) ++to;
    Tally tally[2] = {active[0], active[1]};
    std::unordered_map<uint64_t, Tally> byName;
    // A name's tally on one side in this fold: its test members counted
    // here, its active members counted once for the set.
    const auto named = [&](uint8_t side, uint32_t name) {
      auto found = byName.find(key(side, name));
      if (found != byName.end()) return found->second;
      Tally only;
      auto act = activeByName.find(key(side, name));
      if (act != activeByName.end()) only.active = act->second.active;
      return only;
    };
    for (size_t e = from; e < to; ++e) {
      const Member& m = members[entries[e].second];
      const Role role = roleIn(*m.run, fold);
      (role == Role::kTest ? tally[m.side].test : tally[m.side].both)++;
      if (sameNames) {
        Tally& t = byName[key(m.side, m.name)];
        if (t.active == 0) t.active = activeByName[key(m.side, m.name)].active;
        (role == Role::kTest ? t.test : t.both)++;
      }
    }
    int64_t count =
        across ? pairsAcross(tally[0], tally[1]) : pairsWithin(tally[0]);
    if (sameNames) {
      // Less the pairs of equal names: each name with test members here once.
      std::unordered_set<uint32_t> seen;
      for (const auto& entry : byName) {
        const uint32_t name = static_cast<uint32_t>(entry.first);
        if (!seen.insert(name).second) continue;
        count -= across ? pairsAcross(named(0, name), named(1, name))
                        : pairsWithin(named(0, name));
      }
    }
    if (count > 0) {
      DuplicateLeaks& kind = exact ? into.exact[static_cast<size_t>(fold)]
                                   : into.near[static_cast<size_t>(fold)];
      kind.count += static_cast<size_t>(count);
      // Members that are both, after each test member: for the pairs in
      // which the test member is the lower index.
      std::vector<std::pair<uint32_t, Role>> tests;  // (position, role)
      for (size_t e = from; e < to; ++e) {
        const uint32_t p = entries[e].second;
        if (tests.empty() || tests.back().first != p) {
          tests.emplace_back(p, roleIn(*members[p].run, fold));
        }
      }
      std::vector<int64_t> bothAfter(tests.size()),
          bothAfterNamed(tests.size());
      {
        int64_t after[2] = {0, 0};
        std::unordered_map<uint64_t, int64_t> afterNamed;
        for (size_t q = tests.size(); q-- > 0;) {
          const Member& x = members[tests[q].first];
          const uint8_t partner =
              across ? static_cast<uint8_t>(1 - x.side) : x.side;
          bothAfter[q] = after[partner];
          bothAfterNamed[q] = sameNames ? afterNamed[key(partner, x.name)] : 0;
          if (tests[q].second == Role::kBoth) {
            ++after[x.side];
            if (sameNames) ++afterNamed[key(x.side, x.name)];
          }
        }
      }
      size_t listed = 0;
      for (size_t q = 0; q < tests.size(); ++q) {
        const Member& x = members[tests[q].first];
        const Role rx = tests[q].second;
        const uint8_t partner =
            across ? static_cast<uint8_t>(1 - x.side) : x.side;
        const Tally& p = tally[partner];
        const Tally same = sameNames ? named(partner, x.name) : Tally{};
        int64_t valid;
        if (rx == Role::kTest) {
          valid = (p.training() + p.both) - (same.training() + same.both);
        } else {
          valid = (p.training() - same.training()) +
                  (bothAfter[q] - bothAfterNamed[q]);
        }
        if (valid <= 0) continue;
        sink.mark(fold, x.index);
        if (listed >= kFirstPairs) continue;
        for (const Member& y : members) {
          if (listed >= kFirstPairs) break;
          if (across ? y.side == x.side : y.index == x.index) continue;
          if (y.name == x.name) continue;
          const Role ry = roleIn(*y.run, fold);
          if (!isTrain(ry)) continue;
          if (y.index < x.index && isTest(ry) && isTrain(rx)) continue;
          listFirst(kind, DuplicatePair{x.index, y.index, distance});
          ++listed;
        }
      }
    }
    from = to;
  }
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

std::string pairText(const DuplicatePair& pair, const tbkImageSequence& input) {
  return "test " +
         auditImageText(pair.testIndex, input.nameView(pair.testIndex)) +
         ", training " +
         auditImageText(pair.trainIndex, input.nameView(pair.trainIndex)) +
         ", " + auditCount(static_cast<size_t>(pair.distance), "bit", "bits") +
         " apart";
}

}  // namespace

DuplicateReport findDuplicateLeaks(const tbkImageSequence& input,
                                   const std::vector<ImageFingerprint>& prints,
                                   const Split& split, int maxDistance,
                                   unsigned threads, const MapColumns& columns,
                                   const std::vector<uint32_t>* positions) {
  const size_t n = input.size();
  const size_t folds = static_cast<size_t>(std::max(split.folds, 0));
  DuplicateReport report;
  report.maxDistance = maxDistance;
  report.perFold.resize(folds);
  // Exact groups: images with equal fingerprints, in index order within a
  // group.  The near search sees one member of each.
  std::vector<uint32_t> order;
  for (size_t i = 0; i < n; ++i) {
    if (prints[i].decoded && prints[i].blank) {
      report.blank.push_back(i);
    } else if (prints[i].decoded) {
      order.push_back(static_cast<uint32_t>(i));
    } else {
      report.undecodable.push_back(i);
      report.problems.push_back(prints[i].problem);
    }
  }
  const auto sameGroup = [&](uint32_t a, uint32_t b) {
    return prints[a].exact == prints[b].exact &&
           prints[a].difference == prints[b].difference;
  };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (prints[a].exact != prints[b].exact) {
      return prints[a].exact < prints[b].exact;
    }
    if (prints[a].difference != prints[b].difference) {
      return prints[a].difference < prints[b].difference;
    }
    return a < b;
  });
  std::vector<size_t> groupStarts;  // group g: order[starts[g], starts[g+1])
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || !sameGroup(order[k - 1], order[k])) groupStarts.push_back(k);
  }
  const size_t groups = groupStarts.size();
  groupStarts.push_back(order.size());
  const auto groupSize = [&](size_t g) {
    return groupStarts[g + 1] - groupStarts[g];
  };
  std::vector<uint64_t> hashes(groups);
  bool anyGroup = false;
  for (size_t g = 0; g < groups; ++g) {
    hashes[g] = prints[order[groupStarts[g]]].difference;
    anyGroup = anyGroup || groupSize(g) > 1;
  }
  // Names as numbers, equal for equal names, where groups need them.
  std::vector<uint32_t> nameIds;
  if (anyGroup) {
    nameIds.resize(n);
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(order.size());
    for (uint32_t i : order) {
      nameIds[i] =
          ids.emplace(input.nameView(i), static_cast<uint32_t>(ids.size()))
              .first->second;
    }
  }

  const std::vector<RunRoles> runs = runRoles(split, static_cast<int64_t>(n));
  auto runOf = [&](size_t image) -> const RunRoles& {
    auto after = std::upper_bound(
        runs.begin(), runs.end(), static_cast<int64_t>(image),
        [](int64_t i, const RunRoles& run) { return i < run.first; });
    return *(after - 1);
  };
  countBlankTests(report,
                  [&](size_t i) -> const RunRoles& { return runOf(i); });

  // Marks are set from every thread; each is only ever set.
  const size_t cells = folds * static_cast<size_t>(columns.count());
  std::unique_ptr<std::atomic<bool>[]> marks(new std::atomic<bool>[cells]);
  for (size_t c = 0; c < cells; ++c) marks[c].store(false);

  threads = std::max(1u, threads);
  std::vector<Gathered> gathered(threads, Gathered(folds));
  const LeakSink sink{gathered, marks.get(), columns, positions};
  const auto membersOf = [&](size_t g, uint8_t side,
                             std::vector<Member>& into) {
    std::vector<uint32_t> indices(order.begin() + groupStarts[g],
                                  order.begin() + groupStarts[g + 1]);
    for (uint32_t i : indices) {
      into.push_back(Member{i, nameIds[i], side, &runOf(i)});
    }
  };

  // The pairs within each group.
  std::vector<size_t> multiple;
  for (size_t g = 0; g < groups; ++g) {
    if (groupSize(g) > 1) multiple.push_back(g);
  }
  forEachOnThreads(multiple.size(), threads, [&](unsigned thread, size_t k) {
    std::vector<Member> members;
    membersOf(multiple[k], 0, members);
    countSetLeaks(members, false, true, 0, thread, sink);
  });

  // The pairs across groups whose hashes lie within the distance.
  forEachNearPair(
      hashes, {}, maxDistance, threads,
      [&](unsigned thread, uint32_t ga, uint32_t gb, int distance) {
        const uint32_t first = order[groupStarts[ga]];
        const uint32_t second = order[groupStarts[gb]];
        const bool exact = prints[first].exact == prints[second].exact;
        if (groupSize(ga) > 1 || groupSize(gb) > 1) {
          std::vector<Member> members;
          membersOf(ga, 0, members);
          membersOf(gb, 1, members);
          std::sort(members.begin(), members.end(),
                    [](const Member& x, const Member& y) {
                      return x.index < y.index;
                    });
          countSetLeaks(members, true, exact, distance, thread, sink);
          return;
        }
        const uint32_t a = std::min(first, second);
        const uint32_t b = std::max(first, second);
        if (input.nameView(a) == input.nameView(b)) return;
        const RunRoles& ra = runOf(a);
        const RunRoles& rb = runOf(b);
        Gathered& into = gathered[thread];
        auto leak = [&](int fold, size_t test, size_t train) {
          DuplicateLeaks& kind = exact ? into.exact[static_cast<size_t>(fold)]
                                       : into.near[static_cast<size_t>(fold)];
          keepFirst(kind, DuplicatePair{test, train, distance});
          sink.mark(fold, test);
        };
        // The lower index stands as the test image where both ways hold.
        for (const auto& [fold, scenes] : ra.tests) {
          if (rb.isTraining(fold)) leak(fold, a, b);
        }
        for (const auto& [fold, scenes] : rb.tests) {
          if (ra.isTraining(fold) &&
              !(ra.testScenes(fold) > 0 && rb.isTraining(fold))) {
            leak(fold, b, a);
          }
        }
      });

  for (size_t f = 0; f < folds; ++f) {
    FoldDuplicates& fold = report.perFold[f];
    for (const Gathered& g : gathered) {
      merge(fold.exact, g.exact[f]);
      merge(fold.near, g.near[f]);
    }
    fold.markedColumns.resize(static_cast<size_t>(columns.count()));
    for (size_t c = 0; c < fold.markedColumns.size(); ++c) {
      fold.markedColumns[c] = marks[f * fold.markedColumns.size() + c].load();
    }
  }
  return report;
}

std::vector<std::string> duplicateLines(const DuplicateReport& report,
                                        const tbkImageSequence& input) {
  std::vector<std::string> lines;
  if (!report.undecodable.empty()) {
    std::string named;
    for (size_t k = 0; k < report.undecodable.size() && k < kUndecodableNamed;
         ++k) {
      const size_t i = report.undecodable[k];
      named += (k == 0 ? "" : "; ") + auditImageText(i, input.nameView(i));
      if (k < report.problems.size() && !report.problems[k].empty()) {
        named += ": " + tbkPrintable(report.problems[k]);
      }
    }
    if (report.undecodable.size() > kUndecodableNamed) named += "; ...";
    lines.push_back(
        "duplicate search: " +
        auditCount(report.undecodable.size(), "image cannot", "images cannot") +
        " be decoded and " + (report.undecodable.size() == 1 ? "is" : "are") +
        " left out (" + named + ")");
  }
  if (!report.blank.empty()) {
    std::string line =
        "duplicate search: " +
        auditCount(report.blank.size(), "image is", "images are") +
        " blank (every pixel one value) and in no pair (first: " +
        auditImageText(report.blank[0], input.nameView(report.blank[0])) + ")";
    size_t tests = 0;
    for (const FoldDuplicates& fold : report.perFold) {
      tests += fold.blankTestImages;
    }
    if (tests > 0) {
      line += "; " + std::to_string(tests) +
              " test images of all folds are blank while blank images are "
              "training data there";
    }
    lines.push_back(std::move(line));
  }
  for (size_t f = 0; f < report.perFold.size(); ++f) {
    const FoldDuplicates& fold = report.perFold[f];
    if (fold.exact.count == 0 && fold.near.count == 0) continue;
    DuplicatePair first =
        !fold.exact.first.empty() ? fold.exact.first[0] : fold.near.first[0];
    if (!fold.exact.first.empty() && !fold.near.first.empty() &&
        fold.near.first[0] < first) {
      first = fold.near.first[0];
    }
    lines.push_back(
        "fold audit: " + auditFoldText(static_cast<int>(f)) + ": " +
        std::to_string(fold.exact.count) + " exact and " +
        std::to_string(fold.near.count) +
        " near duplicate pairs of a test and a training image, at most " +
        auditCount(static_cast<size_t>(report.maxDistance), "bit", "bits") +
        " apart (first: " + pairText(first, input) + ")");
  }
  return lines;
}
