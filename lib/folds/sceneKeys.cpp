#include "folds/sceneKeys.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/parallel.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// What matching needs of its own: one per thread and expression.  RE2
// matches from several threads at once, but each match takes a shared lock
// on the expression's cache, and on many cores the lock's cache line moving
// between them costs more than the match: a thread matches with its own
// copy of the expression.
struct KeyScratch {
  std::unique_ptr<RE2> regex;
  std::vector<re2::StringPiece> match;
  std::string joined;
};

// The key an expression gives each name: the whole first match, its one
// group, or all its groups joined by "/" (a "/" or "\" in a group escaped
// with "\").  May be shared between threads
// once compiled, each with its own KeyScratch.
class KeyExpression {
 public:
  explicit KeyExpression(const char* option) : option_(option) {}

  // Returns success, or the failure for an expression RE2 cannot compile.
  Status compile(const std::optional<std::string>& pattern) {
    if (!pattern) return Status();
    options_.set_log_errors(false);
    regex_ = std::make_unique<RE2>(*pattern, options_);
    if (!regex_->ok()) {
      return Status::failure("invalid " + option_ + " expression \"" +
                             tbkPrintable(*pattern) + "\": " + regex_->error());
    }
    pattern_ = *pattern;
    groups_ = regex_->NumberOfCapturingGroups();
    return Status();
  }

  bool given() const { return regex_ != nullptr; }

  // Whether key() hands out views into its own buffer (several groups)
  // rather than into the name: such a key must be copied to be kept.
  bool joins() const { return groups_ > 1; }

  enum Found { kKey, kNoMatch, kGroupNotInMatch };

  // Returns whether the expression gave `name` a key: kNoMatch when it does
  // not match, kGroupNotInMatch when one of its groups (number `group`) takes
  // no part in the match (as in "(a)|b" on "b"), which would give every such
  // name the same key.  `key` stays valid until the next call with `scratch`.
  Found key(std::string_view name, std::string_view& key, int& group,
            KeyScratch& scratch) const {
    // The same pattern and options: the copy compiles as the original did
    // (short of memory it may not, and the original serves).
    if (!scratch.regex) {
      scratch.regex = std::make_unique<RE2>(pattern_, options_);
    }
    const RE2& regex = scratch.regex->ok() ? *scratch.regex : *regex_;
    std::vector<re2::StringPiece>& match = scratch.match;
    match.resize(static_cast<size_t>(groups_) + 1);
    if (!regex.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(),
                     RE2::UNANCHORED, match.data(),
                     static_cast<int>(match.size()))) {
      return kNoMatch;
    }
    // A group that took part has a place in the name, even when empty.
    for (int g = 1; g <= groups_; ++g) {
      if (match[static_cast<size_t>(g)].data() == nullptr) {
        group = g;
        return kGroupNotInMatch;
      }
    }
    if (groups_ <= 1) {
      const re2::StringPiece& part = match[groups_ == 1 ? 1 : 0];
      key = std::string_view(part.data(), part.size());
      return kKey;
    }
    std::string& joined = scratch.joined;
    joined.clear();
    // A "/" or "\" inside a group is escaped with "\", so that the join
    // is one key for one list of groups only ("a/b" and "c" is "a\/b/c",
    // "a" and "b/c" is "a/b\/c"), and reads as the groups do otherwise.
    for (int g = 1; g <= groups_; ++g) {
      if (g > 1) joined.push_back('/');
      const re2::StringPiece& part = match[static_cast<size_t>(g)];
      for (char c : std::string_view(part.data(), part.size())) {
        if (c == '/' || c == '\\') joined.push_back('\\');
        joined.push_back(c);
      }
    }
    key = joined;
    return kKey;
  }

  // The reason a name got no key, for kNoMatch and kGroupNotInMatch.
  std::string whyNoKey(Found found, int group) const {
    std::string shown =
        "the " + option_ + " expression \"" + tbkPrintable(pattern_) + "\"";
    if (found == kNoMatch) return shown + " does not match it";
    return "group " + std::to_string(group) + " of " + shown +
           " takes no part in its match";
  }

 private:
  std::string option_;
  std::string pattern_;
  RE2::Options options_;
  std::unique_ptr<RE2> regex_;
  int groups_ = 0;
};

// The scene and class keys of a stretch of images, matched on several
// threads.  A key is a view into its name or, for joined groups, into the
// text of the task that matched it; the views hold until the next fill().
// Not to be shared between threads.
class StretchKeys {
 public:
  // The first image (in the sequence's order) an expression gives no key,
  // the scene key's verdict first.
  struct NoKey {
    size_t image;
    bool scene;
    KeyExpression::Found found;
    int group;
  };

  // Matches images [begin, end) of `input` against each given expression on
  // up to `threads` threads.  Returns the first image without a key, if any.
  std::optional<NoKey> fill(const tbkImageSequence& input, size_t begin,
                            size_t end, const KeyExpression& sceneKeys,
                            const KeyExpression& classKeys, unsigned threads) {
    begin_ = begin;
    const size_t count = end - begin;
    if (sceneKeys.given()) scene_.resize(count);
    if (classKeys.given()) class_.resize(count);
    const size_t tasks = (count + kImagesPerTask - 1) / kImagesPerTask;
    if (texts_.size() < tasks) texts_.resize(tasks);
    // Each task stops at its first image without a key; the lowest task's
    // is the stretch's first.
    std::vector<std::optional<NoKey>> missing(tasks);
    threads = threadsFor(tasks, threads);
    if (scratch_.size() < threads) scratch_.resize(threads);
    forEachOnThreads(tasks, threads, [&](unsigned thread, size_t t) {
      const size_t first = begin + t * kImagesPerTask;
      const size_t last = std::min(end, first + kImagesPerTask);
      Scratch& own = scratch_[thread];
      TaskText& text = texts_[t];
      text.scene.clear();
      text.klass.clear();
      own.sceneEnds.clear();
      own.classEnds.clear();
      for (size_t i = first; i < last && !missing[t]; ++i) {
        const std::string_view name = input.nameView(i);
        if (sceneKeys.given()) {
          scene_[i - begin] = keyOf(sceneKeys, name, i, true, own.scene,
                                    text.scene, own.sceneEnds, missing[t]);
        }
        if (classKeys.given() && !missing[t]) {
          class_[i - begin] = keyOf(classKeys, name, i, false, own.klass,
                                    text.klass, own.classEnds, missing[t]);
        }
      }
      if (missing[t]) return;
      // The task's text no longer grows: its joined keys can be viewed.
      if (sceneKeys.joins()) {
        pointInto(text.scene, own.sceneEnds, &scene_[first - begin]);
      }
      if (classKeys.joins()) {
        pointInto(text.klass, own.classEnds, &class_[first - begin]);
      }
    });
    for (const std::optional<NoKey>& none : missing) {
      if (none) return none;
    }
    return std::nullopt;
  }

  std::string_view scene(size_t image) const { return scene_[image - begin_]; }
  std::string_view klass(size_t image) const { return class_[image - begin_]; }

 private:
  // Enough names that a task outweighs taking it, few enough that the
  // threads finish close together.
  static constexpr size_t kImagesPerTask = 4096;

  struct TaskText {
    std::string scene, klass;  // the joined keys, back to back
  };
  struct Scratch {
    KeyScratch scene, klass;
    std::vector<size_t> sceneEnds, classEnds;  // of each joined key
  };

  // The key of image `image` (a view into its name), or, for joined groups,
  // its end in `text`, where it is appended; without one, sets `missing`.
  static std::string_view keyOf(const KeyExpression& expression,
                                std::string_view name, size_t image, bool scene,
                                KeyScratch& match, std::string& text,
                                std::vector<size_t>& ends,
                                std::optional<NoKey>& missing) {
    std::string_view key;
    int group = 0;
    const KeyExpression::Found found = expression.key(name, key, group, match);
    if (found != KeyExpression::kKey) {
      missing = NoKey{image, scene, found, group};
      return {};
    }
    if (!expression.joins()) return key;
    text.append(key);
    ends.push_back(text.size());
    return {};
  }

  // Sets keys[k] to the k-th of the keys that end at `ends` in `text`.
  static void pointInto(const std::string& text,
                        const std::vector<size_t>& ends,
                        std::string_view* keys) {
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      keys[k] = std::string_view(text.data() + start, ends[k] - start);
      start = ends[k];
    }
  }

  size_t begin_ = 0;
  std::vector<std::string_view> scene_, class_;
  std::vector<TaskText> texts_;
  std::vector<Scratch> scratch_;  // per thread, kept from stretch to stretch
};

// Numbers keys in order of first appearance.  Keys are held as views into
// the names, or, for keys made by joining groups, into copies of their own.
class KeyNumbers {
 public:
  // Returns the number of `key`, and whether it was new.
  std::pair<size_t, bool> number(std::string_view key, bool copy) {
    // Images of one scene mostly come together: the key of the image before
    // saves most look-ups.
    if (!numbers_.empty() && key == last_) return {lastNumber_, false};
    auto found = numbers_.find(key);
    if (found == numbers_.end()) {
      if (copy) key = copies_.emplace_back(key);
      found = numbers_.emplace(key, numbers_.size()).first;
      last_ = found->first;
      lastNumber_ = found->second;
      return {lastNumber_, true};
    }
    last_ = found->first;
    lastNumber_ = found->second;
    return {lastNumber_, false};
  }
  size_t size() const { return numbers_.size(); }

 private:
  std::unordered_map<std::string_view, size_t> numbers_;
  std::deque<std::string> copies_;  // a deque: growing moves no copy
  std::string_view last_;           // the key last numbered, as held here
  size_t lastNumber_ = 0;
};

// The classes of each scene with their image counts, from the (scene,
// class) pair of every image.
std::vector<SceneClasses> countClasses(
    std::vector<std::pair<size_t, size_t>> sceneAndClass, size_t scenes) {
  std::sort(sceneAndClass.begin(), sceneAndClass.end());
  std::vector<SceneClasses> classes(scenes);
  for (size_t i = 0; i < sceneAndClass.size();) {
    size_t j = i;
    while (j < sceneAndClass.size() && sceneAndClass[j] == sceneAndClass[i]) {
      ++j;
    }
    classes[sceneAndClass[i].first].push_back(
        ClassImages{sceneAndClass[i].second, j - i});
    i = j;
  }
  return classes;
}

// The scene key of an image without an expression: its name's directory.
std::string_view directoryOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : name.substr(0, slash);
}

// Counts image `i` into `keys` as one of scene `scene` (`fresh`: its first
// image).
void countImage(SceneKeys& keys, size_t i, size_t scene, bool fresh,
                bool eachImage) {
  if (fresh) keys.sizes.push_back(0);
  ++keys.sizes[scene];
  if (eachImage) keys.sceneOfImage.push_back(scene);
  std::vector<SceneRun>& runs = keys.runs;
  if (!runs.empty() && runs.back().scene == scene &&
      runs.back().last + 1 == i) {
    runs.back().last = i;
  } else {
    runs.push_back(SceneRun{scene, i, i});
  }
}

}  // namespace

Status checkKeyPatterns(const KeyPatterns& patterns) {
  KeyExpression sceneKeys("-sceneKey");
  const Status compiled = sceneKeys.compile(patterns.sceneKey);
  if (!compiled) return compiled;
  KeyExpression classKeys("-stratifyKey");
  return classKeys.compile(patterns.classKey);
}

Status findSceneKeys(const tbkImageSequence& names, const KeyPatterns& patterns,
                     bool eachImage, SceneKeys& keys) {
  KeyExpression sceneKeys("-sceneKey");
  Status compiled = sceneKeys.compile(patterns.sceneKey);
  if (!compiled) return compiled;
  KeyExpression classKeys("-stratifyKey");
  compiled = classKeys.compile(patterns.classKey);
  if (!compiled) return compiled;

  const size_t n = names.size();
  keys = SceneKeys();
  KeyNumbers sceneOfKey;
  KeyNumbers classOfKey;
  std::vector<std::pair<size_t, size_t>> sceneAndClass;  // per image
  if (eachImage) keys.sceneOfImage.reserve(n);
  // The expressions are matched on all cores, a stretch of images at a
  // time (so that few keys wait to be numbered at once); numbering
  // keys in order of first appearance stays on this thread.
  constexpr size_t kStretch = size_t{1} << 18;
  const unsigned cores = threadsFor(n, UINT_MAX);
  StretchKeys stretch;
  for (size_t i = 0; i < n; ++i) {
    if (i % kStretch == 0 && (sceneKeys.given() || classKeys.given())) {
      const std::optional<StretchKeys::NoKey> none = stretch.fill(
          names, i, std::min(n, i + kStretch), sceneKeys, classKeys, cores);
      if (none) {
        const KeyExpression& keyed = none->scene ? sceneKeys : classKeys;
        return Status::failure(
            "image " + std::to_string(none->image) + ", \"" +
            tbkPrintable(names.nameView(none->image)) +
            (none->scene ? "\", has no scene key: " : "\", has no class: ") +
            keyed.whyNoKey(none->found, none->group));
      }
    }
    const std::string_view key =
        sceneKeys.given() ? stretch.scene(i) : directoryOf(names.nameView(i));
    auto [scene, fresh] = sceneOfKey.number(key, sceneKeys.joins());
    if (classKeys.given()) {
      sceneAndClass.emplace_back(
          scene, classOfKey.number(stretch.klass(i), classKeys.joins()).first);
    }
    countImage(keys, i, scene, fresh, eachImage);
  }
  if (classKeys.given()) {
    keys.classes = classOfKey.size();
    keys.classesOfScene =
        countClasses(std::move(sceneAndClass), keys.sizes.size());
  }
  return Status();
}

Status sceneKeysOf(const std::vector<uint64_t>& sceneOfImage,
                   const std::vector<uint64_t>& classOfImage, SceneKeys& keys) {
  const size_t n = sceneOfImage.size();
  if (!classOfImage.empty() && classOfImage.size() != n) {
    return Status::failure(std::to_string(classOfImage.size()) +
                           " classes for " + std::to_string(n) +
                           " images: one class per image is needed");
  }
  keys = SceneKeys();
  keys.sceneOfImage.reserve(n);
  std::unordered_map<uint64_t, size_t> sceneOfKey, classOfKey;
  std::vector<std::pair<size_t, size_t>> sceneAndClass;
  for (size_t i = 0; i < n; ++i) {
    const auto [scene, fresh] =
        sceneOfKey.emplace(sceneOfImage[i], sceneOfKey.size());
    if (!classOfImage.empty()) {
      sceneAndClass.emplace_back(
          scene->second,
          classOfKey.emplace(classOfImage[i], classOfKey.size()).first->second);
    }
    countImage(keys, i, scene->second, fresh, true);
  }
  if (!classOfImage.empty()) {
    keys.classes = classOfKey.size();
    keys.classesOfScene =
        countClasses(std::move(sceneAndClass), keys.sizes.size());
  }
  return Status();
}

}  // namespace tobrik
