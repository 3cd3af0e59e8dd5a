#include "perImageTable.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "foldRuns.h"
#include "toolMessages.h"

namespace tobrik {

// Every image of a run has the same line after its name, so that part is
// made once per run and each image costs its index and name only.
std::string perImageTable(const tbkImageSequence& input, const Split& split,
                          const std::vector<int32_t>& sceneNumbers) {
  const int folds = std::max(split.folds, 0);
  const int64_t images = static_cast<int64_t>(input.size());
  std::string out = kPerImageHeader;
  if (images == 0) return out;
  size_t nameBytes = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    nameBytes += input.nameView(i).size();
  }
  out.reserve(out.size() + nameBytes +
              input.size() * static_cast<size_t>(12 + 3 * folds));

  std::string tail;
  forEachSplitRun(split, images, [&](const SplitRun& run) {
    tail.assign(1, ',');
    if (!run.scenes.empty()) {
      appendCsvNumber(tail,
                      sceneNumbers[static_cast<size_t>(*run.scenes.begin())]);
    }
    // The uses come in fold order: test folds, then training folds, each
    // listed once however many scenes make it so.
    for (bool test : {true, false}) {
      tail.push_back(',');
      bool firstFold = true;
      for (const FoldUse& use : run.uses) {
        if ((test ? use.test : use.train) == 0) continue;
        if (!firstFold) tail.push_back(' ');
        appendCsvNumber(tail, use.fold + 1);
        firstFold = false;
      }
    }
    tail.push_back('\n');
    for (int64_t i = run.first; i < run.last; ++i) {
      appendCsvNumber(out, i);
      out.push_back(',');
      appendCsvName(out, input.nameView(static_cast<size_t>(i)));
      out.append(tail);
    }
  });
  return out;
}

}  // namespace tobrik
