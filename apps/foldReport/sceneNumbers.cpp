/*
 * Groups fold label records into scenes, then uses the grouping to count test scenes per fold and
 * to place images on the map. The ids come first: countScenesByNumber() and placeRuns() look them
 * up by the split's record index, so `ids` must be made from the same records in the same order.
 * The runs placeRuns() returns are what imagePositions() expands into one position per image.
 */
#include "foldReport/sceneNumbers.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "folds/foldRuns.h"

namespace tobrik {

SceneIds sceneIdsByNumber(const std::vector<int32_t>& numbers) {
  SceneIds ids;
  ids.ofRecord.resize(numbers.size());
  std::unordered_map<int32_t, uint32_t> idOfNumber;
  for (size_t r = 0; r < numbers.size(); ++r) {
    const uint32_t fresh = static_cast<uint32_t>(ids.count);
    // Numbers 5, 0, 5, 7 get ids 0, 1, 0, 2: the 0 takes an id without entering the map, so a
    // later 0 cannot join it.
    if (numbers[r] <= 0) {
      ids.ofRecord[r] = fresh;
      ++ids.count;
      continue;
    }
    auto [where, added] = idOfNumber.emplace(numbers[r], fresh);
    if (added) ++ids.count;
    ids.ofRecord[r] = where->second;
  }
  return ids;
}

void countScenesByNumber(const Split& split, const SceneIds& ids,
                         int64_t imageCount, SplitStatistics& stats) {
  const int foldCount = split.folds;
  stats.scenes = ids.count;
  // (fold, scene) once per test record; a scene made of many records counts
  // once per fold however many of its records are test data there.
  std::vector<std::pair<int, uint32_t>> tested;
  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const auto [first, last] = split.imagesOf(s, imageCount);
    if (first >= last) continue;
    for (int f : split.scenes[s].testFolds) {
      // The fold indexes stats.perFold below, which must already hold split.folds entries.
      if (f < foldCount) tested.emplace_back(f, ids.ofRecord[s]);
    }
  }
  // std::unique drops only neighbouring equals, hence the sort.
  std::sort(tested.begin(), tested.end());
  tested.erase(std::unique(tested.begin(), tested.end()), tested.end());
  for (FoldStatistics& fold : stats.perFold) fold.testScenes = 0;
  for (const auto& entry : tested) {
    ++stats.perFold[static_cast<size_t>(entry.first)].testScenes;
  }
}

std::vector<PlacedRun> placeRuns(const Split& split, const SceneIds& ids,
                                 int64_t imageCount, ImageOrder order) {
  std::vector<PlacedRun> runs;
  if (imageCount <= 0) return runs;
  forEachSplitRun(split, imageCount, [&](const SplitRun& run) {
    // A run that several records cover takes one scene, so its images get a single place.
    const int64_t scene =
        run.scenes.empty()
            ? -1
            : ids.ofRecord[static_cast<size_t>(*run.scenes.begin())];
    runs.push_back(PlacedRun{run.first, run.last, run.first, scene});
  });
  if (order == ImageOrder::kSequence) return runs;

  // Scenes take their places in the order their first runs come; the images
  // in no scene form one last group.
  const size_t none = ids.count;
  std::vector<int64_t> sizeOf(ids.count + 1, 0);
  std::vector<size_t> groups;  // in order of appearance
  for (const PlacedRun& run : runs) {
    const size_t group = run.scene < 0 ? none : static_cast<size_t>(run.scene);
    // A size still 0 marks a scene's first run; `none` is held back to be appended last.
    if (sizeOf[group] == 0 && group != none) groups.push_back(group);
    sizeOf[group] += run.last - run.first;
  }
  groups.push_back(none);
  std::vector<int64_t> next(ids.count + 1, 0);
  int64_t position = 0;
  for (size_t group : groups) {
    next[group] = position;
    position += sizeOf[group];
  }
  // Runs [0,3), [3,5), [5,6) of scenes 0, 1, 0 give sizes 4 and 2, starts 0 and 4, and positions
  // 0, 4, 3.
  for (PlacedRun& run : runs) {
    const size_t group = run.scene < 0 ? none : static_cast<size_t>(run.scene);
    run.position = next[group];
    next[group] += run.last - run.first;
  }
  return runs;
}

std::vector<uint32_t> imagePositions(const std::vector<PlacedRun>& runs) {
  // Needs the runs in image order, as the last one's end sets the size.
  std::vector<uint32_t> positions(runs.empty() ? 0 : runs.back().last);
  for (const PlacedRun& run : runs) {
    for (int64_t i = run.first; i < run.last; ++i) {
      positions[static_cast<size_t>(i)] =
          static_cast<uint32_t>(run.position + (i - run.first));
    }
  }
  return positions;
}

}  // namespace tobrik
