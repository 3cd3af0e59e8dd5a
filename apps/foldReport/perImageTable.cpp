#include "perImageTable.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "foldRuns.h"

namespace {

void appendNumber(std::string& out, int64_t value) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, done.ptr);
}

void appendName(std::string& out, std::string_view name) {
  if (name.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(name);
    return;
  }
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Every image of a run has the same line after its name, so that part is
// made once per run and each image costs its index and name only.
std::string perImageTable(const tbkImageSequence& input,
                          const std::vector<SceneRange>& ranges,
                          const FoldLabelTable& table,
                          const std::vector<int32_t>& sceneNumbers,
                          int foldCount) {
  const int folds = std::max(foldCount, 0);
  const int64_t images = static_cast<int64_t>(input.size());
  std::string out = kPerImageHeader;
  if (images == 0) return out;
  size_t nameBytes = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    nameBytes += input.nameView(i).size();
  }
  out.reserve(out.size() + nameBytes +
              input.size() * static_cast<size_t>(12 + 3 * folds));

  std::vector<uint8_t> marks(static_cast<size_t>(folds), 0);
  std::vector<int> train, test, touched;
  std::string tail;
  forEachCoveringRun(
      ranges, images,
      [&](int64_t first, int64_t last, const std::set<int>& covering) {
        tail.assign(1, ',');
        train.clear();
        test.clear();
        touched.clear();
        if (!covering.empty()) {
          appendNumber(tail,
                       sceneNumbers[static_cast<size_t>(*covering.begin())]);
        }
        for (int scene : covering) {
          appendSceneFolds(table.testFolds(static_cast<size_t>(scene)), folds,
                           train, test);
        }
        for (const std::vector<int>* list : {&test, &train}) {
          const uint8_t bit = list == &test ? 2 : 1;
          for (int f : *list) {
            uint8_t& m = marks[static_cast<size_t>(f)];
            if (m == 0) touched.push_back(f);
            m |= bit;
          }
        }
        std::sort(touched.begin(), touched.end());
        for (uint8_t bit : {2, 1}) {
          tail.push_back(',');
          bool firstFold = true;
          for (int f : touched) {
            if ((marks[static_cast<size_t>(f)] & bit) == 0) continue;
            if (!firstFold) tail.push_back(' ');
            appendNumber(tail, f + 1);
            firstFold = false;
          }
        }
        tail.push_back('\n');
        for (int f : touched) marks[static_cast<size_t>(f)] = 0;
        for (int64_t i = first; i < last; ++i) {
          appendNumber(out, i);
          out.push_back(',');
          appendName(out, input.nameView(static_cast<size_t>(i)));
          out.append(tail);
        }
      });
  return out;
}
