// Scene keys given per image (sceneKeysOf) against the keys found in names
// (findSceneKeys): the same numbers, runs and class counts for the same
// scenes, whatever numbers the caller gave them.
#include "folds/sceneKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tobrik {
namespace {

bool sameClasses(const SceneClasses& a, const SceneClasses& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].cls != b[k].cls || a[k].images != b[k].images) return false;
  }
  return true;
}

void expectSameKeys(const SceneKeys& found, const SceneKeys& given) {
  EXPECT_EQ(found.sizes, given.sizes);
  EXPECT_EQ(found.sceneOfImage, given.sceneOfImage);
  ASSERT_EQ(found.runs.size(), given.runs.size());
  for (size_t r = 0; r < found.runs.size(); ++r) {
    EXPECT_EQ(found.runs[r].scene, given.runs[r].scene) << r;
    EXPECT_EQ(found.runs[r].first, given.runs[r].first) << r;
    EXPECT_EQ(found.runs[r].last, given.runs[r].last) << r;
  }
  EXPECT_EQ(found.classes, given.classes);
  ASSERT_EQ(found.classesOfScene.size(), given.classesOfScene.size());
  for (size_t s = 0; s < found.classesOfScene.size(); ++s) {
    EXPECT_TRUE(sameClasses(found.classesOfScene[s], given.classesOfScene[s]))
        << s;
  }
}

TEST(SceneKeysOfTest, GivenKeysEqualTheKeysFoundInNames) {
  // Scenes out of order and coming back (several runs of one scene), and
  // the caller's numbers neither from 0 nor in order.
  const std::vector<std::string> scenes = {"b", "b", "a", "c", "a", "a", "b"};
  const std::vector<std::string> classes = {"x", "y", "y", "x", "z", "y", "x"};
  const std::vector<uint64_t> sceneNumbers = {70, 70, 9, 1000, 9, 9, 70};
  const std::vector<uint64_t> classNumbers = {5, 3, 3, 5, 1, 3, 5};
  tbkImageSequence names;
  for (size_t i = 0; i < scenes.size(); ++i) {
    names.appendName(scenes[i] + "/" + classes[i] + "_" + std::to_string(i));
  }
  for (const bool stratified : {false, true}) {
    SCOPED_TRACE(stratified ? "with classes" : "without classes");
    KeyPatterns patterns;
    if (stratified) patterns.classKey = "/([a-z])_";
    SceneKeys found, given;
    ASSERT_TRUE(findSceneKeys(names, patterns, true, found).ok());
    ASSERT_TRUE(sceneKeysOf(sceneNumbers,
                            stratified ? classNumbers : std::vector<uint64_t>{},
                            given)
                    .ok());
    expectSameKeys(found, given);
  }
}

TEST(SceneKeysOfTest, ClassesMustBeOnePerImage) {
  SceneKeys keys;
  const Status status = sceneKeysOf({1, 2, 3}, {1, 2}, keys);
  EXPECT_EQ(status.message(),
            "2 classes for 3 images: one class per image is needed");
}

}  // namespace
}  // namespace tobrik
