// Scene and class keys: which scene (and, for stratified folds, which class)
// each image of a sequence belongs to, found in its name.
//
// A scene key is by default the directory part of the name; with an
// expression, what RE2 finds in the name: the whole first match, its one
// group, or all its groups joined by "/" (a "/" or "\" inside a group
// escaped with "\", so that two lists of groups never give one key).  A class
// key is found the same way.  Scenes and classes are numbered from 0 in order
// of first appearance.
//
// Thread safety: findSceneKeys() runs its own threads and only reads its
// arguments; callers may share them.
#ifndef TOBRIK_FOLDS_SCENEKEYS_H_
#define TOBRIK_FOLDS_SCENEKEYS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "folds/stratifyScenes.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Consecutive images of one scene: images [first, last], both inclusive.
struct SceneRun {
  size_t scene;  // 0-based
  size_t first, last;
};

// The expressions keys are found with; none given: the name's directory is
// the scene key and there are no classes.
struct KeyPatterns {
  std::optional<std::string> sceneKey;  // -sceneKey <regex>
  std::optional<std::string> classKey;  // -stratifyKey <regex>
};

struct SceneKeys {
  std::vector<size_t> sizes;         // images per scene
  std::vector<SceneRun> runs;        // in image order, covering every image
  std::vector<size_t> sceneOfImage;  // per image, when asked for
  // With a class key: the classes of each scene with their image counts,
  // and the number of classes.
  std::vector<SceneClasses> classesOfScene;
  size_t classes = 0;
};

// Returns success, or the failure for an expression of `patterns` that RE2
// cannot compile ("invalid -sceneKey expression ...", the scene key first).
Status checkKeyPatterns(const KeyPatterns& patterns);

// Fills `keys` with the scenes (and classes) of the images of `names`, with
// sceneOfImage when `eachImage`; matches on all cores.  Fails as
// checkKeyPatterns() does, or for the first image (in the sequence's order)
// that an expression does not match or one of whose groups takes no part in
// the match; `keys` is unspecified then.
Status findSceneKeys(const tbkImageSequence& names, const KeyPatterns& patterns,
                     bool eachImage, SceneKeys& keys);

// Fills `keys` (sceneOfImage included) from keys found elsewhere (a Python
// caller's groups and classes), one per image: `sceneOfImage`, and to
// stratify `classOfImage` (empty: no classes), any numbers, numbered anew
// from 0 in order of first appearance as findSceneKeys() numbers the keys
// it finds.  Fails when classOfImage is neither empty nor one per image.
Status sceneKeysOf(const std::vector<uint64_t>& sceneOfImage,
                   const std::vector<uint64_t>& classOfImage, SceneKeys& keys);

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_SCENEKEYS_H_
