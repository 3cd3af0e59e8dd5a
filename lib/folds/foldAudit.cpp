/*
 * Checks a split against its image sequence and words the findings as warnings. The audit first
 * tests each scene's range on its own, then walks the runs of images that share their folds, and
 * last looks for repeated names. Every check keeps a count and its first example in one report, so
 * memory does not grow with the number of findings. The text functions read only that report, so
 * they can run after the split and the sequence are gone.
 */
#include "folds/foldAudit.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "folds/foldRuns.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// The example is taken only while the count is 0, so `first` must belong to the earliest finding
// and `length` must be above 0, or the next call would replace the example.
void count(AuditImages& images, size_t first, size_t length,
           const tbkImageSequence& input) {
  if (images.count == 0) {
    images.firstIndex = first;
    images.firstName = input.nameAt(first);
  }
  images.count += length;
}

// `index` counts from 0 and is stored from 1. The range is kept as the scene gives it, not clipped
// to the sequence.
void count(AuditScenes& scenes, size_t index, const Scene& scene) {
  if (scenes.count++ == 0) {
    scenes.firstScene = index + 1;
    scenes.firstStart = scene.start;
    scenes.firstEnd = scene.end;
  }
}

std::string imageText(const AuditImages& images) {
  return auditImageText(images.firstIndex, images.firstName);
}

std::string sceneText(const AuditScenes& scenes) {
  return "scene " + std::to_string(scenes.firstScene) + ", images " +
         std::to_string(scenes.firstStart) + " to " +
         std::to_string(scenes.firstEnd);
}

// Zero is handled apart because `images - 1` would wrap around. One image gives "1 image (indices
// 0 to 0)".
std::string holding(size_t images) {
  if (images == 0) return "no images";
  return std::to_string(images) + (images == 1 ? " image" : " images") +
         " (indices 0 to " + std::to_string(images - 1) + ")";
}

}  // namespace

// Finds names that stand earlier in the sequence with an open-addressing
// table of (hash, index) pairs: one allocation, and the names themselves are
// compared only when their hashes agree.  The table is far larger than the
// caches, so each name's slot is prefetched a few names ahead: the misses
// then overlap instead of following one another.
void hashRepeatedNames(const tbkImageSequence& input, FoldAuditReport& report) {
  const size_t n = input.size();
  if (n >= 0xffffffffu) return;  // indices are packed into 32 bits
  // A power of two lets `mask` replace a division, and at least 2n slots leave half the table
  // empty, so every probe ends. For 100 names the size doubles from 16 to 256 and the mask is 255.
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  const size_t mask = slots - 1;
  std::vector<uint64_t> table(slots, 0);  // 0: empty; else hash:32 | index+1
  const std::hash<std::string_view> hash;
  constexpr size_t kAhead = 32;
  // A ring of hashes computed ahead of use, so that each name is hashed once although its slot is
  // needed twice: for the prefetch and for the lookup.
  uint64_t ahead[kAhead];
  auto prepare = [&](size_t i) {
    uint64_t h = hash(input.nameView(i));
    ahead[i % kAhead] = h;
    __builtin_prefetch(&table[h & mask]);
  };
  for (size_t i = 0; i < n && i < kAhead; ++i) prepare(i);
  for (size_t i = 0; i < n; ++i) {
    // Must be read before the next line: name i + 32 shares this ring place and overwrites it.
    const uint64_t h = ahead[i % kAhead];
    if (i + kAhead < n) prepare(i + kAhead);
    const uint64_t tag = h >> 32;
    std::string_view name = input.nameView(i);
    // Linear probing, wrapping at the end of the table. Entries are never removed, so an empty
    // slot proves that the name has not occurred before.
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      uint64_t entry = table[slot];
      if (entry == 0) {
        // Storing i + 1 keeps the entry nonzero even for index 0 with a zero tag.
        table[slot] = (tag << 32) | (i + 1);
        break;
      }
      size_t earlier = static_cast<size_t>(entry & 0xffffffffu) - 1;
      if ((entry >> 32) == tag && input.nameView(earlier) == name) {
        // Tested before count() raises the count. A repeat is not inserted, so later copies still
        // meet the first one: for a, b, a, a the count is 2, the first repeat is image 2 and
        // `firstEarlier` is 0.
        if (report.repeatedNames.count == 0) report.firstEarlier = earlier;
        count(report.repeatedNames, i, 1, input);
        break;
      }
    }
  }
}

// Sorted sequences, such as a directory scan gives, hold their repeats next
// to each other: one pass over neighbours finds them, and stops at the first
// pair out of order to leave the rest to the hash table.
void findRepeatedNames(const tbkImageSequence& input, FoldAuditReport& report) {
  // Start of the current run of equal names. For a, b, b, b it stays 1 while images 2 and 3 are
  // counted, so `firstEarlier` is 1, the name's first place.
  size_t runStart = 0;
  for (size_t i = 1; i < input.size(); ++i) {
    int order = input.nameView(i - 1).compare(input.nameView(i));
    if (order > 0) {
      // The hash pass starts again at image 0, so repeats counted so far would otherwise be
      // counted twice.
      report.repeatedNames = AuditImages();
      hashRepeatedNames(input, report);
      return;
    }
    if (order < 0) {
      runStart = i;
    } else {
      if (report.repeatedNames.count == 0) report.firstEarlier = runStart;
      count(report.repeatedNames, i, 1, input);
    }
  }
}

std::string auditFoldText(int fold) {
  return "fold " + std::to_string(fold + 1) + " (index " +
         std::to_string(fold) + ")";
}

std::string auditImageText(size_t index, std::string_view name) {
  return "image " + std::to_string(index) + ", \"" + tbkPrintable(name) + "\"";
}

// The verb can be part of `one` and `many`, so that it agrees with the count: "1 image is", "3
// images are". Zero takes `many`.
std::string auditCount(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool FoldAuditReport::clean() const {
  return imageCount > 0 && foldCount > 0 && leaks.empty() &&
         foldsWithoutTest.empty() && foldsWithoutTraining.empty() &&
         uncovered.count == 0 && outsideSequence.count == 0 &&
         reversed.count == 0 && repeatedNames.count == 0;
}

FoldAuditReport auditFolds(const Split& split, const tbkImageSequence& input) {
  const int foldCount = split.folds;
  FoldAuditReport report;
  const size_t images = input.size();
  // A negative fold count becomes 0 here; converted directly, it would ask for huge vectors.
  const size_t folds = static_cast<size_t>(std::max(foldCount, 0));
  report.imageCount = images;
  report.foldCount = foldCount;

  for (size_t s = 0; s < split.scenes.size(); ++s) {
    const Scene& range = split.scenes[s];
    // Reversed ranges are taken out first, so a scene lands in at most one of the two counts. In
    // the second test `end` is at least `start`, which is not negative, so the unsigned cast keeps
    // its value. With 100 images, an end of 99 is inside and 100 is outside.
    if (range.start > range.end) {
      count(report.reversed, s, range);
    } else if (range.start < 0 || static_cast<uint64_t>(range.end) >= images) {
      count(report.outsideSequence, s, range);
    }
  }

  // Per fold over the whole sequence: bit 1 training, bit 2 test.
  std::vector<unsigned char> seen(folds, 0);
  std::vector<AuditImages> leaks(folds);
  forEachSplitRun(
      split, static_cast<int64_t>(images), [&](const SplitRun& run) {
        size_t begin = static_cast<size_t>(run.first);
        size_t length = static_cast<size_t>(run.last - run.first);
        if (run.scenes.empty()) {
          count(report.uncovered, begin, length, input);
          return;
        }
        for (const FoldUse& use : run.uses) {
          const size_t fold = static_cast<size_t>(use.fold);
          // Both counts are above 0 when covering scenes disagree about this fold. The whole run
          // shares its folds, so all its images are counted at once.
          if (use.train > 0 && use.test > 0) {
            count(leaks[fold], begin, length, input);
          }
          // Bits gather over all runs, so a fold ends at 3 once it has had both kinds of data,
          // even from different runs.
          seen[fold] |= (use.train > 0 ? 1 : 0) | (use.test > 0 ? 2 : 0);
        }
      });
  for (size_t f = 0; f < folds; ++f) {
    int fold = static_cast<int>(f);
    if (leaks[f].count > 0) report.leaks.push_back({fold, leaks[f]});
    // Without images every fold would lack both kinds of data; the empty sequence is reported once
    // instead.
    if (images == 0) continue;
    if ((seen[f] & 2) == 0) report.foldsWithoutTest.push_back(fold);
    if ((seen[f] & 1) == 0) report.foldsWithoutTraining.push_back(fold);
  }

  findRepeatedNames(input, report);
  return report;
}

// The checks are independent, so one report can give several lines, and a check without findings
// adds none.
std::vector<std::string> foldAuditLines(const FoldAuditReport& r) {
  const std::string audit = "fold audit: ";
  std::vector<std::string> lines;
  if (r.imageCount == 0) {
    lines.push_back(audit + "the image sequence holds no images");
  }
  if (r.foldCount == 0) {
    lines.push_back(audit + "the fold count is 0, so no fold sets are made");
  }
  for (const FoldAuditReport::Leak& leak : r.leaks) {
    lines.push_back(audit + auditFoldText(leak.fold) + ": " +
                    auditCount(leak.images.count, "image is", "images are") +
                    " both training and test data, from overlapping scenes "
                    "with different marks (first: " +
                    imageText(leak.images) + ")");
  }
  for (int fold : r.foldsWithoutTest) {
    lines.push_back(audit + auditFoldText(fold) + " has no test images");
  }
  for (int fold : r.foldsWithoutTraining) {
    lines.push_back(audit + auditFoldText(fold) + " has no training images");
  }
  if (r.uncovered.count > 0) {
    lines.push_back(
        audit + auditCount(r.uncovered.count, "image lies", "images lie") +
        " in no scene and so in no fold (first: " + imageText(r.uncovered) +
        ")");
  }
  if (r.outsideSequence.count > 0) {
    lines.push_back(
        audit +
        auditCount(r.outsideSequence.count, "scene reaches", "scenes reach") +
        " outside the image sequence, which holds " + holding(r.imageCount) +
        "; does the label file belong to it? (first: " +
        sceneText(r.outsideSequence) + ")");
  }
  if (r.reversed.count > 0) {
    lines.push_back(
        audit + auditCount(r.reversed.count, "scene starts", "scenes start") +
        " after its end and covers no image (first: " + sceneText(r.reversed) +
        ")");
  }
  if (r.repeatedNames.count > 0) {
    lines.push_back(
        audit +
        auditCount(r.repeatedNames.count, "image repeats", "images repeat") +
        " a name that stands earlier in the image sequence, so the same "
        "image can be training and test data (first: " +
        imageText(r.repeatedNames) + ", as image " +
        std::to_string(r.firstEarlier) + " before it)");
  }
  return lines;
}

void logFoldAudit(const FoldAuditReport& report) {
  // Tested before any text is built, so a silenced audit costs no string work.
  if (tbkLogger::getLogLevel() < TBK_LOG_WARNING) return;
  for (const std::string& line : foldAuditLines(report)) {
    tbkLogger::logMessage(TBK_LOG_WARNING, line);
  }
}

}  // namespace tobrik
