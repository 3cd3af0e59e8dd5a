#include "foldAssign.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

namespace {

// Appends the folds of one scene: its test folds are ascending, so one walk
// over 0..foldCount-1 splits them from the training folds.
void appendSceneFolds(const std::vector<int>& tests, int foldCount,
                      std::vector<int>& trainFolds,
                      std::vector<int>& testFolds) {
  size_t next = 0;
  for (int fold = 0; fold < foldCount; ++fold) {
    if (next < tests.size() && tests[next] == fold) {
      testFolds.push_back(fold);
      ++next;
    } else {
      trainFolds.push_back(fold);
    }
  }
}

struct Event {
  int64_t image;  // where the scene starts covering, or stops
  int scene;
  bool operator<(const Event& other) const { return image < other.image; }
};

// Adds the names [first, last) to the sequences of `folds`.  A fold listed m
// times gets each name m times in a row, as m covering scenes put it there.
void appendRun(const tbkImageSequence& input, int64_t first, int64_t last,
               const std::vector<int>& folds, std::vector<int>& repeats,
               std::vector<tbkImageSequence>& sets) {
  for (int fold : folds) ++repeats[static_cast<size_t>(fold)];
  for (int fold : folds) {
    int times = repeats[static_cast<size_t>(fold)];
    if (times == 0) continue;  // handled at its first listing
    repeats[static_cast<size_t>(fold)] = 0;
    tbkImageSequence& set = sets[static_cast<size_t>(fold)];
    if (times == 1) {
      set.appendNames(input, static_cast<size_t>(first),
                      static_cast<size_t>(last));
      continue;
    }
    for (int64_t i = first; i < last; ++i) {
      std::string_view name = input.nameView(static_cast<size_t>(i));
      for (int t = 0; t < times; ++t) set.appendName(name);
    }
  }
}

void appendFoldList(std::string& text, const std::vector<int>& folds) {
  char digits[16];
  for (int fold : folds) {
    text.push_back(' ');
    auto result = std::to_chars(digits, digits + sizeof digits, fold);
    text.append(digits, result.ptr);
  }
}

}  // namespace

void forEachFoldRun(const std::vector<SceneRange>& ranges,
                    const FoldLabelTable& table, int foldCount,
                    int64_t imageCount, const FoldRunVisitor& visit) {
  // The scenes covering the current run are kept in a set ordered by file
  // position, so the lists come out as the per-image scan makes them.
  std::vector<Event> starts, stops;
  for (size_t s = 0; s < ranges.size(); ++s) {
    int64_t first = std::max<int64_t>(ranges[s].start, 0);
    int64_t last = std::min<int64_t>(ranges[s].end, imageCount - 1);
    if (first > last) continue;  // covers no image of this sequence
    starts.push_back(Event{first, static_cast<int>(s)});
    stops.push_back(Event{last + 1, static_cast<int>(s)});
  }
  std::sort(starts.begin(), starts.end());
  std::sort(stops.begin(), stops.end());

  std::set<int> covering;
  std::vector<int> trainFolds, testFolds;
  size_t nextStart = 0, nextStop = 0;
  for (int64_t first = 0; first < imageCount;) {
    while (nextStop < stops.size() && stops[nextStop].image <= first) {
      covering.erase(stops[nextStop++].scene);
    }
    while (nextStart < starts.size() && starts[nextStart].image <= first) {
      covering.insert(starts[nextStart++].scene);
    }
    int64_t last = imageCount;
    if (nextStart < starts.size()) {
      last = std::min(last, starts[nextStart].image);
    }
    if (nextStop < stops.size()) {
      last = std::min(last, stops[nextStop].image);
    }

    trainFolds.clear();
    testFolds.clear();
    for (int scene : covering) {
      appendSceneFolds(table.testFolds(static_cast<size_t>(scene)), foldCount,
                       trainFolds, testFolds);
    }
    visit(first, last, covering.size(), trainFolds, testFolds);
    first = last;
  }
}

void foldTargetsForImage(const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         int64_t image, std::vector<int>& trainFolds,
                         std::vector<int>& testFolds) {
  for (size_t s = 0; s < ranges.size(); ++s) {
    if (ranges[s].start <= image && image <= ranges[s].end) {
      appendSceneFolds(table.testFolds(s), foldCount, trainFolds, testFolds);
    }
  }
}

void assignImagesToFolds(const tbkImageSequence& input,
                         const std::vector<SceneRange>& ranges,
                         const FoldLabelTable& table, int foldCount,
                         std::vector<tbkImageSequence>& trainSets,
                         std::vector<tbkImageSequence>& testSets,
                         ConsoleOut& out) {
  const int64_t imageCount = static_cast<int64_t>(input.size());
  const size_t folds = static_cast<size_t>(std::max(foldCount, 0));

  // First count what each set will hold and reserve it exactly: growth by
  // doubling would hold up to twice the names, old and new buffers at once.
  std::vector<size_t> trainNames(folds), trainBytes(folds);
  std::vector<size_t> testNames(folds), testBytes(folds);
  forEachFoldRun(
      ranges, table, foldCount, imageCount,
      [&](int64_t first, int64_t last, size_t, const std::vector<int>& train,
          const std::vector<int>& test) {
        if (train.empty() && test.empty()) return;
        size_t bytes = 0;
        for (int64_t i = first; i < last; ++i) {
          bytes += input.nameView(static_cast<size_t>(i)).size();
        }
        size_t names = static_cast<size_t>(last - first);
        for (int f : train) {
          trainNames[static_cast<size_t>(f)] += names;
          trainBytes[static_cast<size_t>(f)] += bytes;
        }
        for (int f : test) {
          testNames[static_cast<size_t>(f)] += names;
          testBytes[static_cast<size_t>(f)] += bytes;
        }
      });
  for (size_t f = 0; f < folds; ++f) {
    trainSets[f].reserve(trainNames[f], trainBytes[f]);
    testSets[f].reserve(testNames[f], testBytes[f]);
  }

  std::vector<int> repeats(folds);
  std::string targets;
  forEachFoldRun(
      ranges, table, foldCount, imageCount,
      [&](int64_t first, int64_t last, size_t, const std::vector<int>& train,
          const std::vector<int>& test) {
        targets.clear();
        appendFoldList(targets, train);
        targets += " * ";
        appendFoldList(targets, test);
        for (int64_t i = first; i < last; ++i) {
          out.put("\n Processing targets for image ");
          out.putInt(i);
          out.put(targets);
        }
        appendRun(input, first, last, train, repeats, trainSets);
        appendRun(input, first, last, test, repeats, testSets);
      });
}

bool writeFoldSets(const CrossSplitSettings& settings,
                   const tbkImageSequence& input,
                   std::vector<tbkImageSequence>& trainSets,
                   std::vector<tbkImageSequence>& testSets, int foldCount) {
  const std::string& directory =
      settings.globalPath ? *settings.globalPath : input.getDirectory();
  const std::string prefix = settings.prefix.value_or("");
  for (int k = 0; k < foldCount; ++k) {
    std::string foldDir =
        settings.outputFolder + "/" + settings.foldName + std::to_string(k + 1);
    if (settings.createDir) {
      // An existing directory is the normal case; a real failure shows at
      // the write below, with its reason.
      ::mkdir(foldDir.c_str(), 0777);
    }
    tbkImageSequence& train = trainSets[static_cast<size_t>(k)];
    tbkImageSequence& test = testSets[static_cast<size_t>(k)];
    train.setDirectory(directory);
    test.setDirectory(directory);
    if (!train.write(foldDir + "/" + prefix + "trainInput.xml")) return false;
    if (!test.write(foldDir + "/" + prefix + "testInput.xml")) return false;
  }
  return true;
}
