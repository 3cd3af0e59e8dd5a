// Fuzzes the fold label reader on arbitrary text: it must give an error and
// untouched tables, or tables with one range and one row per scene, every
// row's marks -1 or 1.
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
