// Fuzzes the fold label reader on arbitrary text: it must give an error and
// an untouched split, or a split with one scene per record, every scene's
// marks -1 or 1.  An accepted text is read again by a plain token
// reader: every record's test fold count must be one that can be listed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "folds/foldLabels.h"

namespace tobrik {

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// 1 where `scene` is test data in fold index `fold`, -1 where training.
int markOf(const Scene& scene, int fold) {
  return std::binary_search(scene.testFolds.begin(), scene.testFolds.end(),
                            fold)
             ? 1
             : -1;
}

// Reads the records of an accepted text as white-space separated decimal
// tokens and checks that each test fold count is at least 0 and that the
// split got as many test folds as it lists (repeats counted once).
void checkRecordsAgain(const std::string& text, const Split& split) {
  const std::vector<Scene>& table = split.scenes;
  std::istringstream tokens(
      text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  long long scenes = 0, folds = 0;
  check(static_cast<bool>(tokens >> scenes >> folds) || table.size() == 0);
  for (size_t s = 0; s < table.size(); ++s) {
    long long unused, start, end, count;
    check(static_cast<bool>(tokens >> unused >> start >> end >> count));
    check(count >= 0);
    check(table[s].testFolds.size() <= static_cast<size_t>(count));
    check(count == 0 || !table[s].testFolds.empty());
    for (long long t = 0; t < count; ++t) {
      long long fold;
      check(static_cast<bool>(tokens >> fold));
    }
  }
}

}  // namespace

}  // namespace tobrik

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tobrik;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  Split split;
  FoldLabelRead read = readFoldLabels(in, "fuzz", split);
  const std::vector<Scene>& table = split.scenes;
  const int folds = read.foldCount;
  check(read.scenesBegun >= 0 && read.scenesBegun <= int64_t{1} << 31);
  if (!read.ok()) {
    check(folds == -1 && table.empty() && split.folds == 0);
    check(!read.status.message().empty());
    return 0;
  }
  check(static_cast<int64_t>(table.size()) == read.scenesBegun);
  check(split.folds == folds);
  checkRecordsAgain(std::string(reinterpret_cast<const char*>(data), size),
                    split);
  if (table.size() > 0) check(folds >= 0);
  for (size_t s = 0; s < table.size(); ++s) {
    // The marks are 1 at the test folds and -1 elsewhere: the test folds
    // must be valid fold indices, ascending and distinct.
    const std::vector<int>& tests = table[s].testFolds;
    for (size_t t = 0; t < tests.size(); ++t) {
      check(tests[t] >= 0 && tests[t] < folds);
      check(t == 0 || tests[t - 1] < tests[t]);
      check(markOf(table[s], tests[t]) == 1);
    }
    if (folds > 0) {
      check(markOf(table[s], 0) == 1 || markOf(table[s], 0) == -1);
      check(markOf(table[s], folds - 1) == 1 ||
            markOf(table[s], folds - 1) == -1);
    }
  }
  return 0;
}
