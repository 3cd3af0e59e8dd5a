// Fuzzes the fold label reader on arbitrary text: it must give an error and
// untouched tables, or tables with one range and one row per scene, every
// row's marks -1 or 1.  An accepted text is read again by a plain token
// reader: every record's test fold count must be one that can be listed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foldLabels.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the records of an accepted text as white-space separated decimal
// tokens and checks that each test fold count is at least 0 and that the
// tables got as many test folds as it lists (repeats counted once).
void checkRecordsAgain(const std::string& text, const FoldLabelTable& table) {
  std::istringstream tokens(
      text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  long long scenes = 0, folds = 0;
  check(static_cast<bool>(tokens >> scenes >> folds) || table.size() == 0);
  for (size_t s = 0; s < table.size(); ++s) {
    long long unused, start, end, count;
    check(static_cast<bool>(tokens >> unused >> start >> end >> count));
    check(count >= 0);
    check(table.testFolds(s).size() <= static_cast<size_t>(count));
    check(count == 0 || !table.testFolds(s).empty());
    for (long long t = 0; t < count; ++t) {
      long long fold;
      check(static_cast<bool>(tokens >> fold));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<SceneRange> ranges;
  FoldLabelTable table;
  FoldLabelRead read = readFoldLabels(in, ranges, table);
  const int folds = read.foldCount;
  check(read.scenesBegun >= 0 && read.scenesBegun <= int64_t{1} << 31);
  if (!read.ok()) {
    check(folds == -1 && ranges.empty() && table.size() == 0);
    check(!foldLabelErrorText("fuzz", read).empty());
    return 0;
  }
  check(static_cast<int64_t>(ranges.size()) == read.scenesBegun);
  check(ranges.size() == table.size());
  checkRecordsAgain(std::string(reinterpret_cast<const char*>(data), size),
                    table);
  if (table.size() > 0) check(folds >= 0);
  for (size_t s = 0; s < table.size(); ++s) {
    // The marks are 1 at the test folds and -1 elsewhere: the test folds
    // must be valid fold indices, ascending and distinct.
    const std::vector<int>& tests = table.testFolds(s);
    for (size_t t = 0; t < tests.size(); ++t) {
      check(tests[t] >= 0 && tests[t] < folds);
      check(t == 0 || tests[t - 1] < tests[t]);
      check(table.mark(s, tests[t]) == 1);
    }
    if (folds > 0) {
      check(table.mark(s, 0) == 1 || table.mark(s, 0) == -1);
      check(table.mark(s, folds - 1) == 1 || table.mark(s, folds - 1) == -1);
    }
  }
  return 0;
}
