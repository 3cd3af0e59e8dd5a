#include "makeFoldLabels.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <numeric>
#include <queue>
#include <random>
#include <string_view>
#include <unordered_map>

#include "atomicFile.h"
#include "commandLine.h"
#include "decodeThreads.h"
#include "duplicateGroups.h"
#include "foldAudit.h"
#include "foldLabels.h"
#include "imagePrints.h"
#include "outputCheck.h"
#include "parallel.h"
#include "runTool.h"
#include "stratifyScenes.h"
#include "tbkImageSequence.h"
#include "tbkLogger.h"
#include "toolMessages.h"

namespace tobrik {

namespace {

// A uniform integer in [0, bound) from the generator's exact output
// sequence, by rejection: the standard distributions may differ between
// libraries, this does not.
uint64_t uniformBelow(std::mt19937_64& random, uint64_t bound) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t draw = random();
    if (draw < limit) return draw % bound;
  }
}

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
// group, or all its groups joined by "/".  May be shared between threads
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
    for (int g = 1; g <= groups_; ++g) {
      if (g > 1) joined.push_back('/');
      const re2::StringPiece& part = match[static_cast<size_t>(g)];
      joined.append(part.data(), part.size());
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
  // up to `threads` threads; throws NoKey for the first image without a key.
  void fill(const tbkImageSequence& input, size_t begin, size_t end,
            const KeyExpression& sceneKeys, const KeyExpression& classKeys,
            unsigned threads) {
    begin_ = begin;
    const size_t count = end - begin;
    if (sceneKeys.given()) scene_.resize(count);
    if (classKeys.given()) class_.resize(count);
    const size_t tasks = (count + kImagesPerTask - 1) / kImagesPerTask;
    if (texts_.size() < tasks) texts_.resize(tasks);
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
      for (size_t i = first; i < last; ++i) {
        const std::string_view name = input.nameView(i);
        if (sceneKeys.given()) {
          scene_[i - begin] = keyOf(sceneKeys, name, i, true, own.scene,
                                    text.scene, own.sceneEnds);
        }
        if (classKeys.given()) {
          class_[i - begin] = keyOf(classKeys, name, i, false, own.klass,
                                    text.klass, own.classEnds);
        }
      }
      // The task's text no longer grows: its joined keys can be viewed.
      if (sceneKeys.joins()) {
        pointInto(text.scene, own.sceneEnds, &scene_[first - begin]);
      }
      if (classKeys.joins()) {
        pointInto(text.klass, own.classEnds, &class_[first - begin]);
      }
    });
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
  // its end in `text`, where it is appended; throws NoKey without one.
  static std::string_view keyOf(const KeyExpression& expression,
                                std::string_view name, size_t image, bool scene,
                                KeyScratch& match, std::string& text,
                                std::vector<size_t>& ends) {
    std::string_view key;
    int group = 0;
    const KeyExpression::Found found = expression.key(name, key, group, match);
    if (found != KeyExpression::kKey) throw NoKey{image, scene, found, group};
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

struct Record {
  size_t scene;        // 0-based
  size_t first, last;  // images [first, last]
};

std::string foldsText(int64_t folds) {
  return std::to_string(folds) + (folds == 1 ? " fold" : " folds");
}

// Refused here, since a label file that crossSplit and foldReport cannot
// read is no result.
std::string tooManyFolds() {
  return "crossSplit and foldReport take at most " +
         std::to_string(kMaxFoldCount) + " folds";
}

std::string percent(size_t part, size_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0
                           : 100.0 * static_cast<double>(part) /
                                 static_cast<double>(whole));
  return text;
}

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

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

std::string imageText(const tbkImageSequence& input, size_t i) {
  return auditImageText(i, input.nameView(i));
}

// What -duplicates made of the scenes: their groups under the size limit.
struct SceneGroups {
  DuplicateGroups groups;
  double share = 0;  // the limit, as a share of all images
  size_t limit = 0;  // in images
};

std::string bitsApart(int bits) {
  return auditCount(static_cast<size_t>(bits), "bit", "bits") + " apart";
}

// "largest group: 3 scenes, 40 images, 2.0% of all (limit: ...)", with the
// pair that first joined it.
std::string largestGroupText(const tbkImageSequence& input,
                             const SceneGroups& joined) {
  const DuplicateGroups& g = joined.groups;
  std::string text =
      "largest group: " + auditCount(g.largestScenes, "scene", "scenes") +
      ", " + auditCount(g.largestImages, "image", "images") + ", " +
      percent(g.largestImages, input.size()) +
      " of all (limit: " + auditCount(joined.limit, "image", "images") + ")";
  if (g.largestScenes > 1) {
    text += ", first joined by " + imageText(input, g.pairFirst) + " and " +
            imageText(input, g.pairSecond) + " (" + bitsApart(g.pairDistance) +
            ")";
  }
  return text;
}

// Joins the scenes of -duplicates into groups.  Returns success, or the
// failure for fingerprint files that cannot be used or fewer groups than
// folds.
Status joinDuplicateScenes(const MakeFoldLabelsSettings& settings,
                           const tbkImageSequence& input,
                           const std::vector<size_t>& sceneOfImage,
                           const std::vector<size_t>& sizes, int folds,
                           SceneGroups& joined) {
  const unsigned threads = decodeThreads(settings.threads, input.size());
  std::vector<ImageFingerprint> prints;
  Status printed =
      sequenceFingerprints(input, splitFileList(settings.fingerprints), threads,
                           kDefaultMaxPixels, prints);
  if (!printed) return printed;
  joined.share = settings.maxGroupShare.value_or(defaultMaxGroupShare(folds));
  joined.limit = groupImageLimit(joined.share, input.size());
  joined.groups = groupScenesByDuplicates(
      prints, sceneOfImage, sizes, settings.hamming, threads, joined.limit);
  const DuplicateGroups& groups = joined.groups;
  if (groups.groups < static_cast<size_t>(folds)) {
    return Status::failure(
        "cannot make " + foldsText(folds) + ": the " +
        auditCount(sizes.size(), "scene", "scenes") +
        " of the image sequence make only " +
        auditCount(groups.groups, "group", "groups") +
        " once scenes with exact or near duplicate images (at most " +
        bitsApart(settings.hamming) + ") are joined, and one fold needs at " +
        "least one group (" + largestGroupText(input, joined) +
        "); a smaller -hamming or -maxGroupShare joins fewer");
  }
  return Status();
}

// The kept leaks as the -keptLeaks file: "index,name,index2,name2,distance",
// then a line per image pair, by index.
std::string keptLeaksTable(const tbkImageSequence& input,
                           const DuplicateGroups& groups) {
  std::string out = "index,name,index2,name2,distance\n";
  forEachKeptImagePair(groups, [&](size_t a, size_t b, int distance) {
    out += std::to_string(a) + ",";
    appendCsvName(out, input.nameView(a));
    out += "," + std::to_string(b) + ",";
    appendCsvName(out, input.nameView(b));
    out += "," + std::to_string(distance) + "\n";
  });
  return out;
}

// The groups that kept leaks reach.
size_t keptLeakGroups(const DuplicateGroups& groups,
                      const std::vector<size_t>& sceneOfImage) {
  std::vector<bool> reached(groups.groups, false);
  size_t count = 0;
  for (const NearImagePair& p : groups.keptLeaks) {
    for (size_t image : {p.first, p.second}) {
      const size_t g = groups.groupOf[sceneOfImage[image]];
      if (!reached[g]) {
        reached[g] = true;
        ++count;
      }
    }
  }
  return count;
}

// The lines after the fold table that say what -duplicates joined and left
// apart.
std::string duplicateLines(const tbkImageSequence& input,
                           const std::vector<size_t>& sceneOfImage,
                           const SceneGroups& joined, int hamming) {
  const DuplicateGroups& groups = joined.groups;
  const std::string apart = "at most " + bitsApart(hamming);
  std::string lines;
  if (groups.joinedGroups == 0) {
    lines =
        "duplicates: no scenes joined (exact or near duplicates " + apart + ")";
  } else {
    lines =
        "duplicates: " + auditCount(groups.joinedScenes, "scene", "scenes") +
        " joined into " + auditCount(groups.joinedGroups, "group", "groups") +
        " (exact or near duplicates " + apart + "), " +
        auditCount(groups.groups, "group", "groups") + " in all";
  }
  lines += "\n" + largestGroupText(input, joined) + "\n";
  if (groups.keptLeaks.empty()) {
    lines += "kept leaks: none\n";
  } else {
    int least = groups.keptLeaks[0].distance, most = least;
    for (const NearImagePair& p : groups.keptLeaks) {
      least = std::min(least, p.distance);
      most = std::max(most, p.distance);
    }
    lines +=
        "kept leaks: " +
        auditCount(keptImagePairs(groups), "near pair", "near pairs") +
        " between " +
        auditCount(keptLeakGroups(groups, sceneOfImage), "group", "groups") +
        ", " + (least == most ? "" : std::to_string(least) + " to ") +
        bitsApart(most) + ", left apart by the limit\n";
  }
  if (groups.blank > 0 || groups.undecodable > 0) {
    lines += std::to_string(groups.blank) + " blank and " +
             std::to_string(groups.undecodable) +
             " undecodable images joined nothing\n";
  }
  return lines;
}

// Warns of what keeps the folds of -duplicates from their shares: groups
// over the limit (exact duplicates are always joined) and folds whose test
// share is more than 2 points off 1/folds.
void warnOfUnevenGroups(ConsoleOut& out, const tbkImageSequence& input,
                        const SceneGroups& joined,
                        const std::vector<size_t>& testImages) {
  const DuplicateGroups& groups = joined.groups;
  const size_t n = input.size();
  if (!groups.overLimit.empty()) {
    logAfter(out, TBK_LOG_WARNING,
             auditCount(groups.overLimit.size(), "group holds", "groups hold") +
                 " more images than the limit of " +
                 auditCount(joined.limit, "image", "images") + " (" +
                 percent(joined.limit, n) +
                 ", -maxGroupShare): exact duplicates, which are always "
                 "joined, made " +
                 (groups.overLimit.size() == 1 ? "it" : "them") + " so (" +
                 largestGroupText(input, joined) + ")");
  }
  const size_t folds = testImages.size();
  for (size_t k = 0; k < folds; ++k) {
    const double share =
        100.0 * static_cast<double>(testImages[k]) / static_cast<double>(n);
    const double target = 100.0 / static_cast<double>(folds);
    if (std::fabs(share - target) <= 2.0) continue;
    logAfter(out, TBK_LOG_WARNING,
             "fold " + std::to_string(k + 1) + ": test share " +
                 percent(testImages[k], n) + ", more than 2 points off " +
                 percent(1, folds) + ": the groups are too large to balance (" +
                 largestGroupText(input, joined) +
                 "); a smaller -maxGroupShare splits them");
  }
}

// The classes of each group, from those of its scenes.
std::vector<SceneClasses> groupClasses(
    const std::vector<SceneClasses>& classesOfScene,
    const DuplicateGroups& groups) {
  std::vector<SceneClasses> merged(groups.groups);
  for (size_t s = 0; s < classesOfScene.size(); ++s) {
    auto& into = merged[groups.groupOf[s]];
    into.insert(into.end(), classesOfScene[s].begin(), classesOfScene[s].end());
  }
  for (auto& classes : merged) {
    std::sort(classes.begin(), classes.end(),
              [](const ClassImages& a, const ClassImages& b) {
                return a.cls < b.cls;
              });
    size_t kept = 0;
    for (size_t i = 0; i < classes.size(); ++i) {
      if (kept > 0 && classes[kept - 1].cls == classes[i].cls) {
        classes[kept - 1].images += classes[i].images;
      } else {
        classes[kept++] = classes[i];
      }
    }
    classes.resize(kept);
  }
  return merged;
}

}  // namespace

ToolCommandLine makeFoldLabelsCommandLine(MakeFoldLabelsSettings& settings) {
  return {
      "makeFoldLabels",
      {
          wholeNumberOption("-folds", settings.folds, 2)
              .usage("<K>", "number of folds, at least 2 (default :: 5)"),
          wholeNumberOption("-seed", settings.seed, uint64_t{0}, UINT64_MAX)
              .usage("<S>",
                     "shuffle the scenes with this seed before balancing"),
          flagOption("-leaveOneOut", settings.leaveOneOut)
              .usage("", "one fold per scene"),
          textOption("-sceneKey", settings.sceneKey)
              .usage("<regex>",
                     "scene key: the first match in the name, or its "
                     "groups joined by / (default :: the name's "
                     "directory)"),
          // With one scene per fold there is no choice to make: each
          // fold's classes are its scene's.
          textOption("-stratifyKey", settings.stratifyKey)
              .usage("<regex>",
                     "class key, found as the scene key is: scenes go to "
                     "folds so that each fold's class shares come close "
                     "to the whole's (not with -leaveOneOut)")
              .excluding("-leaveOneOut",
                         "which makes one fold per scene and leaves no "
                         "classes to balance"),
          flagOption("-duplicates", settings.duplicates)
              .usage("",
                     "decode every image and join scenes whose images "
                     "are exact or near duplicates into one group, which "
                     "shares a fold")
              .excluding("-leaveOneOut",
                         "which gives every scene its own fold"),
          wholeNumberOption("-hamming", settings.hamming, 0, kMaxHamming)
              .usage("<D>",
                     "with -duplicates: near duplicates differ in at "
                     "most D of 64 difference-hash bits, 0 to 16 "
                     "(default :: 4, as foldReport)")
              .needing("-duplicates"),
          wholeNumberOption("-threads", settings.threads, 1u, kMaxThreads)
              .usage("<T>",
                     "with -duplicates: threads that decode images, 1 to "
                     "1024 (default :: the CPUs the run was given)")
              .needing("-duplicates"),
          fingerprintsOption(settings.fingerprints),
          checkedOption("-maxGroupShare", "a number above 0 and at most 1",
                        [&settings](const char* text) {
                          double share = 0;
                          const char* end = text + std::strlen(text);
                          auto got = std::from_chars(text, end, share);
                          if (got.ec != std::errc() || got.ptr != end ||
                              !(share > 0 && share <= 1)) {
                            return false;
                          }
                          settings.maxGroupShare = share;
                          return true;
                        })
              .usage("<F>",
                     "with -duplicates: near pairs join no group beyond this "
                     "share of all images, 1 for no limit (default :: half "
                     "of one fold's share)")
              .needing("-duplicates"),
          textOption("-keptLeaks", settings.keptLeaks)
              .usage("<csv>",
                     "with -duplicates: list the near pairs the limit left "
                     "between groups in this file")
              .needing("-duplicates"),
      },
      {{"<imageSeq>", &settings.imageSeq},
       {"<foldLabels>", &settings.foldLabels}}};
}

bool parseMakeFoldLabelsArgs(int argc, const char* const* argv,
                             MakeFoldLabelsSettings& settings) {
  return parseToolCommandLine(argc, argv, makeFoldLabelsCommandLine(settings))
             .outcome == CommandLineOutcome::kRun;
}

double defaultMaxGroupShare(int folds) {
  return 0.5 / static_cast<double>(std::max(folds, 1));
}

std::vector<size_t> shuffledScenes(size_t count, std::optional<uint64_t> seed) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  if (seed) {
    std::mt19937_64 random(*seed);
    for (size_t i = order.size(); i > 1; --i) {
      std::swap(order[i - 1], order[uniformBelow(random, i)]);
    }
  }
  return order;
}

std::vector<int> balanceScenes(const std::vector<size_t>& sizes, int folds,
                               std::optional<uint64_t> seed) {
  std::vector<size_t> order = shuffledScenes(sizes.size(), seed);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  // (test images so far, fold): the smallest on top, ties the lowest fold.
  using Load = std::pair<size_t, int>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
  for (int k = 0; k < folds; ++k) loads.push({0, k});
  std::vector<int> foldOf(sizes.size(), 0);
  for (size_t scene : order) {
    Load load = loads.top();
    loads.pop();
    foldOf[scene] = load.second;
    loads.push({load.first + sizes[scene], load.second});
  }
  return foldOf;
}

int runMakeFoldLabels(const MakeFoldLabelsSettings& settings, ConsoleOut& out) {
  std::vector<std::string> inputs = {settings.imageSeq};
  for (const std::string& file : splitFileList(settings.fingerprints)) {
    inputs.push_back(file);
  }
  Status onInput = outputOnInput({settings.foldLabels}, inputs);
  if (!onInput) return failRun(out, onInput);
  if (!settings.keptLeaks.empty()) {
    // Against the label file as well: the two would be one file.
    inputs.push_back(settings.foldLabels);
    onInput = settings.keptLeaks == settings.foldLabels
                  ? Status::failure(outputIsInputText(settings.keptLeaks,
                                                      settings.foldLabels))
                  : outputOnInput({settings.keptLeaks}, inputs);
    if (!onInput) return failRun(out, onInput);
  }
  KeyExpression sceneKeys("-sceneKey");
  Status compiled = sceneKeys.compile(settings.sceneKey);
  if (!compiled) return failRun(out, compiled);
  KeyExpression classKeys("-stratifyKey");
  compiled = classKeys.compile(settings.stratifyKey);
  if (!compiled) return failRun(out, compiled);
  if (!settings.leaveOneOut && settings.folds < 2) {
    return failRun(out, "cannot make " + foldsText(settings.folds) +
                            ": at least 2 are needed");
  }
  if (!settings.leaveOneOut && settings.folds > kMaxFoldCount) {
    return failRun(out, "cannot make " + foldsText(settings.folds) + ": " +
                            tooManyFolds());
  }

  const std::string oddName =
      otherKindsExtension(settings.foldLabels, InputKind::kFoldLabels);
  if (!oddName.empty()) logAfter(out, TBK_LOG_WARNING, oddName);

  tbkImageSequence input;
  tbkLoadStatus loaded = input.load(settings.imageSeq);
  const std::string shownSeq = tbkPrintable(settings.imageSeq);
  if (!loaded) {
    return failRun(
        out, "cannot read image sequence " + shownSeq + ": " + loaded.reason +
                 wrongOrderHint(settings.imageSeq, InputKind::kImageSequence));
  }
  const size_t n = input.size();
  if (n == 0) {
    return failRun(out, "image sequence " + shownSeq +
                            " holds no images: there is nothing to split");
  }

  // Scenes in order of first appearance, and the runs of consecutive images
  // of one scene, which become the records.
  KeyNumbers sceneOfKey;
  KeyNumbers classOfKey;
  std::vector<std::pair<size_t, size_t>> sceneAndClass;  // per image
  std::vector<size_t> sizes;
  std::vector<Record> records;
  std::vector<size_t> sceneOfImage;  // with -duplicates
  if (settings.duplicates) sceneOfImage.reserve(n);
  // The expressions are matched on all cores, a stretch of images at a
  // time (so that few keys wait to be numbered at once); numbering
  // keys in order of first appearance stays on this thread.
  constexpr size_t kStretch = size_t{1} << 18;
  const unsigned cores = threadsFor(n, UINT_MAX);
  StretchKeys keys;
  for (size_t i = 0; i < n; ++i) {
    if (i % kStretch == 0 && (sceneKeys.given() || classKeys.given())) {
      try {
        keys.fill(input, i, std::min(n, i + kStretch), sceneKeys, classKeys,
                  cores);
      } catch (const StretchKeys::NoKey& none) {
        const KeyExpression& keyed = none.scene ? sceneKeys : classKeys;
        return failRun(out, "image " + std::to_string(none.image) + ", \"" +
                                tbkPrintable(input.nameView(none.image)) +
                                (none.scene ? "\", has no scene key: "
                                            : "\", has no class: ") +
                                keyed.whyNoKey(none.found, none.group));
      }
    }
    std::string_view key;
    if (!sceneKeys.given()) {
      std::string_view name = input.nameView(i);
      size_t slash = name.rfind('/');
      key = slash == std::string_view::npos ? std::string_view()
                                            : name.substr(0, slash);
    } else {
      key = keys.scene(i);
    }
    auto [scene, fresh] = sceneOfKey.number(key, sceneKeys.joins());
    if (fresh) sizes.push_back(0);
    if (classKeys.given()) {
      sceneAndClass.emplace_back(
          scene, classOfKey.number(keys.klass(i), classKeys.joins()).first);
    }
    ++sizes[scene];
    if (settings.duplicates) sceneOfImage.push_back(scene);
    if (!records.empty() && records.back().scene == scene &&
        records.back().last + 1 == i) {
      records.back().last = i;
    } else {
      records.push_back(Record{scene, i, i});
    }
  }

  const size_t scenes = sizes.size();
  int folds = settings.leaveOneOut
                  ? static_cast<int>(std::min<size_t>(scenes, INT32_MAX))
                  : settings.folds;
  if (settings.leaveOneOut && scenes > static_cast<size_t>(kMaxFoldCount)) {
    return failRun(out,
                   "cannot make " + std::to_string(scenes) +
                       " folds: -leaveOneOut makes one fold per scene, and " +
                       tooManyFolds());
  }
  if (scenes < static_cast<size_t>(folds) || folds < 2) {
    return failRun(out, "cannot make " + foldsText(std::max(folds, 2)) +
                            ": the image sequence holds only " +
                            std::to_string(scenes) +
                            (scenes == 1 ? " scene" : " scenes") +
                            " (one fold needs at least one scene)");
  }
  std::vector<int> foldOf;
  std::vector<SceneClasses> classesOfScene;
  if (classKeys.given()) {
    const size_t classes = classOfKey.size();
    if (n > kMaxStratifiedImages) {
      return failRun(out, "cannot stratify " + std::to_string(n) +
                              " images: -stratifyKey takes at most " +
                              std::to_string(kMaxStratifiedImages));
    }
    if (classes > kMaxStratifiedCells / static_cast<size_t>(folds)) {
      return failRun(
          out, "cannot stratify " + std::to_string(classes) + " classes over " +
                   foldsText(folds) + ": -stratifyKey takes at most " +
                   std::to_string(kMaxStratifiedCells) + " classes x folds");
    }
    classesOfScene = countClasses(std::move(sceneAndClass), scenes);
  }
  // With -duplicates the groups are what goes to folds, each scene with its
  // group; else the scenes themselves.
  std::optional<SceneGroups> joined;
  if (settings.duplicates) {
    joined.emplace();
    const Status grouped = joinDuplicateScenes(settings, input, sceneOfImage,
                                               sizes, folds, *joined);
    if (!grouped) return failRun(out, grouped.message());
  }
  auto foldsOfScenes = [&](const std::vector<int>& foldOfUnit) {
    if (!joined) return foldOfUnit;
    std::vector<int> folded(scenes);
    for (size_t s = 0; s < scenes; ++s) {
      folded[s] = foldOfUnit[joined->groups.groupOf[s]];
    }
    return folded;
  };
  if (classKeys.given()) {
    foldOf = foldsOfScenes(stratifyScenes(
        joined ? groupClasses(classesOfScene, joined->groups) : classesOfScene,
        classOfKey.size(), folds, settings.seed));
  } else if (settings.leaveOneOut) {
    foldOf.resize(scenes);
    std::iota(foldOf.begin(), foldOf.end(), 0);
  } else {
    foldOf = foldsOfScenes(balanceScenes(
        joined ? joined->groups.groupImages : sizes, folds, settings.seed));
  }

  std::string text =
      std::to_string(records.size()) + " " + std::to_string(folds) + "\n";
  text.reserve(records.size() * 32);
  char line[96];
  for (const Record& r : records) {
    int length =
        std::snprintf(line, sizeof line, "%zu %zu %zu 1 %d\n", r.scene + 1,
                      r.first, r.last, foldOf[r.scene] + 1);
    text.append(line, static_cast<size_t>(length));
  }
  std::vector<ResultFile> files = {
      {settings.foldLabels, "fold label file", text}};
  std::string kept;
  if (!settings.keptLeaks.empty()) {
    kept = keptLeaksTable(input, joined->groups);
    files.push_back({settings.keptLeaks, "kept leaks file", kept});
  }
  const Status written = writeFilesAtomically(files);
  if (!written) return failRun(out, written.message());

  std::vector<size_t> testImages(static_cast<size_t>(folds), 0);
  std::vector<size_t> testScenes(static_cast<size_t>(folds), 0);
  for (size_t s = 0; s < scenes; ++s) {
    testImages[static_cast<size_t>(foldOf[s])] += sizes[s];
    ++testScenes[static_cast<size_t>(foldOf[s])];
  }
  std::vector<uint64_t> deviations;
  if (classKeys.given()) {
    deviations = largestShareDeviations(classesOfScene, classOfKey.size(),
                                        foldOf, folds);
  }
  out.put("fold  test images  test scenes  training images  test share");
  out.put(deviations.empty() ? "\n" : "  max class deviation\n");
  for (int k = 0; k < folds; ++k) {
    size_t test = testImages[static_cast<size_t>(k)];
    std::string row =
        padLeft(std::to_string(k + 1), 4) + padLeft(std::to_string(test), 13) +
        padLeft(std::to_string(testScenes[static_cast<size_t>(k)]), 13) +
        padLeft(std::to_string(n - test), 17) + padLeft(percent(test, n), 12);
    if (!deviations.empty()) {
      uint64_t tenths = deviations[static_cast<size_t>(k)];
      row += padLeft(std::to_string(tenths / 10) + "." +
                         std::to_string(tenths % 10) + " pp",
                     21);
    }
    out.put(row + "\n");
  }
  if (!deviations.empty()) {
    out.put(std::to_string(classOfKey.size()) +
            (classOfKey.size() == 1 ? " class" : " classes") + "\n");
  }
  if (joined) {
    out.put(duplicateLines(input, sceneOfImage, *joined, settings.hamming));
  }
  if (settings.seed) out.put("seed " + std::to_string(*settings.seed) + "\n");
  if (joined) warnOfUnevenGroups(out, input, *joined, testImages);
  warnIfConsoleFailed(out);
  logWrote(tbkPrintable(settings.foldLabels) + ": " +
           auditCount(n, "image", "images") + ", " +
           auditCount(scenes, "scene", "scenes") + ", " +
           auditCount(static_cast<size_t>(folds), "fold", "folds"));
  return 0;
}

}  // namespace tobrik
