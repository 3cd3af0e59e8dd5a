// Scenes by number: which records of a fold label file form one scene, and
// the orders and counts foldReport takes from that.
//
// makeFoldLabels writes one record per run of a scene's images, all with the
// scene's number in the record's first field, so a scene whose images
// interleave with others' is many records.  Here the records that share a
// positive number are one scene; a record numbered 0 or below (a field that
// hand-written files fill with a placeholder) is a scene of its own, so a
// file whose records carry distinct numbers counts one scene per record.
// Plain values and functions; safe to share between threads once made.
#ifndef TOBRIK_APPS_FOLDREPORT_SCENENUMBERS_H_
#define TOBRIK_APPS_FOLDREPORT_SCENENUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "folds/foldLabels.h"
#include "folds/foldStats.h"

namespace tobrik {

// The scene of each record: dense ids 0 to count-1 in order of the records'
// first appearance in the file.
struct SceneIds {
  std::vector<uint32_t> ofRecord;
  size_t count = 0;
};

// Returns the scene of each record numbered `numbers` (the first fields, by
// record).  Never fails.
SceneIds sceneIdsByNumber(const std::vector<int32_t>& numbers);

// Sets stats.scenes to the scenes of the file and each fold's testScenes to
// the scenes with a test record there that covers at least one of the
// `imageCount` images, counting scenes as `ids` makes them.  Costs the
// records and their test folds, plus a sort of those.
void countScenesByNumber(const Split& split, const SceneIds& ids,
                         int64_t imageCount, SplitStatistics& stats);

// One maximal run of images [first, last) that the same records cover, with
// its place in the map's order: its images stand at positions position to
// position + (last - first) - 1.  `scene` is the scene of the first record in
// the file covering it, -1 for images in no scene.
struct PlacedRun {
  int64_t first, last;
  int64_t position;
  int64_t scene;
};

// The two orders the map shows images in: the sequence's, or by scene.
enum class ImageOrder { kSequence, kScene };

// Returns the runs of the `imageCount` images in image order, placed in
// `order`: kSequence keeps every image at its index; kScene puts the scenes
// one after another by their first image, each scene's images in sequence
// order, and the images in no scene last.  Costs records x log records.
std::vector<PlacedRun> placeRuns(const Split& split, const SceneIds& ids,
                                 int64_t imageCount, ImageOrder order);

// Returns the position of every image under `runs` (as placeRuns() gives
// them), by image index.
std::vector<uint32_t> imagePositions(const std::vector<PlacedRun>& runs);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_SCENENUMBERS_H_
