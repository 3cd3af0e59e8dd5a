/*
 * Turns the settings into a fold label file. runMakeFoldLabels() checks output paths and the fold
 * plan, loads the sequence, finds the scene keys and gives every scene a fold, either directly or
 * through groups of duplicates. It builds the output texts in memory and writes them together
 * before it puts the table on the console. The helpers before it word the table, the summary and
 * the warnings, mostly from the DuplicateGroups that joinDuplicates() fills. Errors come back as
 * Status values and end the run through failRun().
 */
#include "makeFoldLabels/makeFoldLabels.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/atomicFile.h"
#include "common/commandLine.h"
#include "common/duplicateSearchLimits.h"
#include "common/imagePrints.h"
#include "common/outputCheck.h"
#include "common/runTool.h"
#include "common/toolMessages.h"
#include "duplicates/duplicateGroups.h"
#include "folds/duplicateJoin.h"
#include "folds/foldAudit.h"
#include "folds/foldLabels.h"
#include "folds/sceneFolds.h"
#include "folds/sceneKeys.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// One decimal, so 1 of 8 gives "12.5%"; a whole of zero gives "0.0%" instead of a division by
// zero.
std::string percent(size_t part, size_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0
                           : 100.0 * static_cast<double>(part) /
                                 static_cast<double>(whole));
  return text;
}

// Text wider than the column is returned uncut: a long number shifts its row but loses no digits.
std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

// Holds only what the fold assignment needs; the settings of the duplicate search go to
// joinDuplicates() separately.
FoldPlan planOf(const MakeFoldLabelsSettings& settings) {
  FoldPlan plan;
  plan.folds = settings.folds;
  plan.seed = settings.seed;
  plan.leaveOneOut = settings.leaveOneOut;
  plan.keys.sceneKey = settings.sceneKey;
  plan.keys.classKey = settings.stratifyKey;
  return plan;
}

// The lines that say what -duplicates joined and what it left apart.
std::string joinedLines(const DuplicateGroups& groups, int maxDistance,
                        const tbkImageSequence& input,
                        const std::vector<ImageFingerprint>& prints) {
  const std::string apart = joinDistanceText(maxDistance);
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
  lines += "\n" + largestGroupText(groups, input) + "\n";
  // Both count image pairs, not entries of keptLeaks: one entry can stand for many pairs when its
  // pictures have copies.
  const uint64_t kept = keptImagePairs(groups);
  const uint64_t exact = keptExactPairs(groups);
  if (kept == 0) {
    lines += "kept leaks: none";
  } else {
    // Exact copies are 0 bits apart, so the range starts at 0 when some are left, and otherwise at
    // the first leak. That entry exists, because kept is a sum over keptLeaks and is not zero
    // here. Near pairs at 3 and 4 bits read "3 to 4 bits"; with exact copies left too, "0 to 4
    // bits".
    int least = exact > 0 ? 0 : groups.keptLeaks[0].distance, most = least;
    for (const NearImagePair& p : groups.keptLeaks) {
      least = std::min(least, p.distance);
      most = std::max(most, p.distance);
    }
    std::string pairs;
    if (kept > exact) {
      pairs = auditCount(kept - exact, "near pair", "near pairs");
    }
    // The joining word appears only after a near pair count: "5 near pairs and 2 pairs of exact
    // copies", but just "2 pairs of exact copies" when no near pair is left.
    if (exact > 0) {
      pairs +=
          (pairs.empty() ? "" : " and ") +
          auditCount(exact, "pair of exact copies", "pairs of exact copies");
    }
    lines += "kept leaks: " + pairs + " between " +
             auditCount(keptLeakGroups(groups), "group", "groups") + ", " +
             (least == most ? "" : std::to_string(least) + " to ") +
             auditCount(static_cast<size_t>(most), "bit", "bits") +
             " apart, left apart by the limit";
  }
  if (groups.blank > 0 || groups.undecodable > 0) {
    lines += "\n" + std::to_string(groups.blank) + " blank and " +
             std::to_string(groups.undecodable) +
             " undecodable images joined nothing";
    // prints runs parallel to the sequence, so the position of the first failed fingerprint is
    // also the image index used for its name and path.
    const auto failed =
        std::find_if(prints.begin(), prints.end(),
                     [](const ImageFingerprint& p) { return !p.decoded; });
    // Nothing is found when the line is due to blank images alone.
    if (failed != prints.end()) {
      const size_t i = static_cast<size_t>(failed - prints.begin());
      lines += " (first undecodable: " + auditImageText(i, input.nameView(i)) +
               ", read from " + triedPathText(input, i) + ": " +
               tbkPrintable(failed->problem) + directoryOriginText(input) + ")";
    }
  }
  return lines + "\n";
}

// The kept leaks as the -keptLeaks file: "index,name,index2,name2,distance",
// then a line per image pair, by index.
std::string keptLeaksTable(const tbkImageSequence& input,
                           const DuplicateGroups& groups) {
  // The whole table is one string, whose size grows with the product of the copies on both sides
  // of each leak; the caller handles running out of memory.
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

// Returns how the warnings name the exact limit of `groups`, for `folds`
// folds: "a fold" while it is what a fold may hold, as -maxGroupShare when
// a share given is larger (the exact limit is never below the near one),
// and as the lowered limit it is when the defaults went below a fold.
std::string exactLimitText(const DuplicateGroups& groups, size_t folds) {
  // A share of 0 stands for none given, which yields what a fold may hold by itself: 1/K + 0.02 of
  // the images, so about 220 of 1000 images with 5 folds.
  const size_t foldHolds =
      exactGroupImageLimit(0, static_cast<int>(folds), groups.images);
  const std::string held = auditCount(groups.exactLimit, "image", "images");
  // With 220 as what a fold may hold, an exact limit of 400 can only come from a larger
  // -maxGroupShare, 220 itself is "a fold", and 150 is a lowered default. Each case is worded
  // apart so that the user knows which setting to change.
  if (groups.exactLimit > foldHolds) {
    return "the limit of " + held + " (" +
           percent(groups.exactLimit, groups.images) + ", -maxGroupShare)";
  }
  if (groups.exactLimit == foldHolds) {
    return "a fold (" + held + ", " +
           percent(groups.exactLimit, groups.images) + ")";
  }
  return "the limit of " + held + " (" +
         percent(groups.exactLimit, groups.images) +
         ") for exact copies, lowered from what a fold may hold (" +
         auditCount(foldHolds, "image", "images") +
         ") so that every fold comes within 2 points of its share";
}

// Warns of exact copies the limit left across groups: they leak as they
// are, and a user who wants none needs fewer folds or other scenes.
void warnOfSplitCopies(ConsoleOut& out, const DuplicateGroups& groups,
                       size_t folds) {
  const uint64_t exact = keptExactPairs(groups);
  if (exact == 0) return;
  // Pairs and pictures are both given, since a single picture with many copies can account for a
  // large number of pairs.
  logAfter(out, TBK_LOG_WARNING,
           auditCount(exact, "pair of exact copies is",
                      "pairs of exact copies are") +
               " left across groups (" +
               auditCount(groups.splitExact.size(), "picture", "pictures") +
               "): joining them would make a group larger than " +
               exactLimitText(groups, folds) +
               "; they are kept leaks, listed with -keptLeaks");
}

// Warns of what keeps the folds of -duplicates from their shares when it
// joined scenes: groups of several scenes over what a fold may hold (an
// exact group of more copies is joined whole) and folds whose test share is
// more than 2 points off 1/folds.
void warnOfUnevenGroups(ConsoleOut& out, const tbkImageSequence& input,
                        const DuplicateGroups& groups, const SceneFolds& made) {
  // Comes before the return below: copies can be left apart even when no scenes were joined at
  // all.
  warnOfSplitCopies(out, groups, made.testImages.size());
  if (groups.joinedGroups == 0) return;  // the folds of the scenes alone
  const size_t n = input.size();
  // A single scene can be over the limit by its own images; joining did not cause that, so only
  // groups of several scenes count.
  const size_t joinedOver = static_cast<size_t>(
      std::count_if(groups.overLimit.begin(), groups.overLimit.end(),
                    [&](size_t g) { return groups.groupScenes[g] > 1; }));
  if (joinedOver > 0) {
    // Names the larger of the two limits, and the text in brackets follows that choice: with a
    // near limit of 100 and an exact limit of 220 it says 220, "what a fold may hold"; with equal
    // limits it points to -maxGroupShare.
    const size_t limit = std::max(groups.limit, groups.exactLimit);
    logAfter(out, TBK_LOG_WARNING,
             auditCount(joinedOver, "group of several scenes holds",
                        "groups of several scenes hold") +
                 " more images than the limit of " +
                 auditCount(limit, "image", "images") + " (" +
                 percent(limit, n) +
                 (limit > groups.limit ? ", what a fold may hold"
                                       : ", -maxGroupShare") +
                 "): exact copies more than that, which are joined whole, "
                 "made " +
                 (joinedOver == 1 ? "it" : "them") + " so (" +
                 largestGroupText(groups, input) + ")");
  }
  // One line for all such folds, naming the farthest off (the lowest of
  // those), however many folds there are.
  const size_t folds = made.testImages.size();
  size_t off = 0, worst = 0;
  double worstGap = 0;
  for (size_t k = 0; k < folds; ++k) {
    // The gap is in percentage points and counts both ways. With 1000 images in 5 folds the share
    // is 20%, so 230 test images are 3 points off and reported, while 215 are 1.5 off and pass.
    // The image count is not zero here, since loadInput() refuses an empty sequence.
    const double gap =
        std::fabs(100.0 * static_cast<double>(made.testImages[k]) /
                      static_cast<double>(n) -
                  100.0 / static_cast<double>(folds));
    if (gap <= 2.0) continue;
    ++off;
    if (gap > worstGap) {
      worstGap = gap;
      worst = k;
    }
  }
  if (off == 0) return;
  // Folds are counted from 0 in the code and from 1 in the text, as in the table.
  logAfter(out, TBK_LOG_WARNING,
           auditCount(off, "fold has a test share", "folds have test shares") +
               " more than 2 points off " + percent(1, folds) + " (fold " +
               std::to_string(worst + 1) + ": " +
               percent(made.testImages[worst], n) +
               "): the groups are too large to balance (" +
               largestGroupText(groups, input) +
               "); a smaller -maxGroupShare or a finer -sceneKey splits them");
}

// The grouping of -duplicates: the fold of every scene, by its group, and
// the lines that say what was joined.  Returns success, or the failure for
// fingerprint files that cannot be used or fewer groups than folds.
Status joinDuplicates(const MakeFoldLabelsSettings& settings,
                      const tbkImageSequence& input, const SceneKeys& keys,
                      int folds, std::vector<int>& foldOf, std::string& lines,
                      DuplicateGroups& groups) {
  // The same thread count serves the decoding of the images and the search for pairs.
  const unsigned threads = decodeThreads(settings.threads, input.size());
  std::vector<ImageFingerprint> prints;
  // Fills prints with the fingerprints that both the grouping and the summary lines index by
  // image, so a failure has to stop the work here.
  const Status printed =
      sequenceFingerprints(input, settings.fingerprints, threads,
                           kDefaultMaxPixels, settings.anyOrientation, prints);
  if (!printed) return printed;
  // Grouping and fold assignment come out of one call: foldOf has a fold per scene in which joined
  // scenes already agree, and groups keeps the details for the summary and the warnings.
  const Status joined = joinDuplicateScenes(
      input, prints, keys, folds, settings.hamming, settings.seed, threads,
      groups, foldOf, settings.maxGroupShare);
  if (!joined) return joined;
  // Only built here; the caller puts the lines on the console after the files are written.
  lines = joinedLines(groups, settings.hamming, input, prints);
  return Status();
}

// Returns success with `input` loaded, or why not: it cannot be read or
// holds no images.
Status loadInput(const MakeFoldLabelsSettings& settings,
                 tbkImageSequence& input) {
  // The reason goes into the returned Status, together with a hint for arguments given in the
  // wrong order, so the caller reports the failure once.
  const tbkLoadStatus loaded = input.loadQuietly(settings.imageSeq);
  const std::string shownSeq = tbkPrintable(settings.imageSeq);
  if (!loaded) {
    return Status::failure(
        "cannot read image sequence " + shownSeq + ": " + loaded.reason +
        wrongOrderHint(settings.imageSeq, InputKind::kImageSequence));
  }
  // A sequence can load and still be empty. Refusing it here keeps later shares from dividing by
  // zero images.
  if (input.size() == 0) {
    return Status::failure("image sequence " + shownSeq +
                           " holds no images: there is nothing to split");
  }
  return Status();
}

// Puts the fold table: per fold its test images and scenes, its training
// images, its share and, with classes, its largest class deviation.
void putTable(const SceneFolds& made, size_t classes, size_t images,
              ConsoleOut& out) {
  // Empty deviations mean that there are no classes to report. The heading, the rows and the
  // closing class count all test this, so the last column appears in all of them or in none.
  const std::vector<uint64_t>& deviations = made.deviations;
  out.put("fold  test images  test scenes  training images  test share");
  out.put(deviations.empty() ? "\n" : "  max class deviation\n");
  for (int k = 0; k < made.folds; ++k) {
    const size_t test = made.testImages[static_cast<size_t>(k)];
    // The widths 4, 13, 13, 17, 12 and 21 are those of the headings with their two leading spaces;
    // a changed heading needs its width changed too. An image that is not test data in a fold is
    // training data there, hence the subtraction.
    std::string row =
        padLeft(std::to_string(k + 1), 4) + padLeft(std::to_string(test), 13) +
        padLeft(std::to_string(made.testScenes[static_cast<size_t>(k)]), 13) +
        padLeft(std::to_string(images - test), 17) +
        padLeft(percent(test, images), 12);
    if (!deviations.empty()) {
      // Deviations are whole tenths of a percentage point: 37 is shown as "3.7 pp".
      const uint64_t tenths = deviations[static_cast<size_t>(k)];
      row += padLeft(std::to_string(tenths / 10) + "." +
                         std::to_string(tenths % 10) + " pp",
                     21);
    }
    out.put(row + "\n");
  }
  if (!deviations.empty()) {
    out.put(std::to_string(classes) + (classes == 1 ? " class" : " classes") +
            "\n");
  }
}

}  // namespace

// The options and positional arguments refer into settings, which must therefore outlive the
// returned command line.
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
                     "most D of 64 difference-hash bits, " +
                         rangeText(0, kMaxHamming) +
                         " (default :: 4, as foldReport)")
              .needing("-duplicates"),
          wholeNumberOption("-threads", settings.threads, 1u, kMaxThreads)
              .usage("<T>", "with -duplicates: threads that decode images, " +
                                rangeText(1, kMaxThreads) +
                                " (default :: the CPUs the run was given)")
              .needing("-duplicates"),
          fingerprintsOption(settings.fingerprints),
          anyOrientationOption(settings.anyOrientation),
          checkedOption("-maxGroupShare", "a number above 0 and at most 1",
                        [&settings](const char* text) {
                          double share = 0;
                          const char* end = text + std::strlen(text);
                          // std::from_chars() ignores the locale, so the decimal sign is a point
                          // everywhere. It stops at the first character that does not fit, and the
                          // test of got.ptr against end refuses such text: "0.5x" fails although
                          // 0.5 was read.
                          auto got = std::from_chars(text, end, share);
                          // The range test is negated as a whole so that "nan", for which both
                          // comparisons are false, is refused too. The setting is assigned only
                          // after all tests pass.
                          if (got.ec != std::errc() || got.ptr != end ||
                              !(share > 0 && share <= 1)) {
                            return false;
                          }
                          settings.maxGroupShare = share;
                          return true;
                        })
              .usage("<F>",
                     "with -duplicates: near pairs join no group beyond this "
                     "share of all images, exact copies none beyond what a "
                     "fold holds (1/K + 0.02, or F when larger), 1 for no "
                     "limit (default :: half of one fold's share, lowered "
                     "while the folds miss their shares or, with "
                     "-stratifyKey, their class balance)")
              .needing("-duplicates"),
          textOption("-keptLeaks", settings.keptLeaks)
              .usage("<csv>",
                     "with -duplicates: list the near pairs and exact copies "
                     "the limits left between groups in this file")
              .needing("-duplicates"),
      },
      {{"<imageSeq>", &settings.imageSeq},
       {"<foldLabels>", &settings.foldLabels}}};
}

// Any outcome but kRun counts as false, including a request for help.
bool parseMakeFoldLabelsArgs(int argc, const char* const* argv,
                             MakeFoldLabelsSettings& settings) {
  return parseToolCommandLine(argc, argv, makeFoldLabelsCommandLine(settings))
             .outcome == CommandLineOutcome::kRun;
}

// The order matters: checks that need no images come first, and no file is written before
// writeFilesAtomically(), so every earlier return leaves existing files as they were.
int runMakeFoldLabels(const MakeFoldLabelsSettings& settings, ConsoleOut& out) {
  // Collects the files the run reads, the sequence and any fingerprint files, for comparison with
  // the files it writes.
  std::vector<std::string> inputs = {settings.imageSeq};
  if (Status listed = appendFingerprintInputs(settings.fingerprints, inputs);
      !listed) {
    return failRun(out, listed);
  }
  Status onInput = outputOnInput({settings.foldLabels}, inputs);
  if (!onInput) return failRun(out, onInput);
  if (!settings.keptLeaks.empty()) {
    // Against the label file as well: the two would be one file.
    inputs.push_back(settings.foldLabels);
    // The equal-name case is tested first for its own message; otherwise the label file, just
    // added to the list, would be reported as an input.
    onInput = settings.keptLeaks == settings.foldLabels
                  ? Status::failure(tbkPrintable(settings.keptLeaks) +
                                    " is both the kept leaks file and the "
                                    "fold label file to write")
                  : outputOnInput({settings.keptLeaks}, inputs);
    if (!onInput) return failRun(out, onInput);
  }
  const FoldPlan plan = planOf(settings);
  // Checked before the sequence is loaded, so a plan that cannot work fails at once.
  const Status planned = checkFoldPlan(plan);
  if (!planned) return failRun(out, planned);

  // An extension that belongs to another kind of file only earns a warning; the run goes on with
  // the name as given.
  const std::string oddName =
      otherKindsExtension(settings.foldLabels, InputKind::kFoldLabels);
  if (!oddName.empty()) logAfter(out, TBK_LOG_WARNING, oddName);

  tbkImageSequence input;
  const Status loaded = loadInput(settings, input);
  if (!loaded) return failRun(out, loaded);
  // This check has to follow the loading, as the images are known only from the sequence.
  if (Status onImage = outputOnImage({settings.foldLabels}, input); !onImage) {
    return failRun(out, onImage);
  }
  SceneKeys keys;
  const Status keyed =
      findSceneKeys(input, plan.keys, settings.duplicates, keys);
  if (!keyed) return failRun(out, keyed);
  int folds = 0;
  // folds is 0 until this call succeeds, and the division below depends on it.
  const Status counted = foldCountOf(plan, keys, folds);
  if (!counted) return failRun(out, counted);
  // More classes than a fold holds images: most classes cannot have a share
  // in every fold, whatever the split (a key that catches a frame number).
  const size_t foldImages = input.size() / static_cast<size_t>(folds);
  if (plan.keys.classKey && keys.classes > foldImages) {
    logAfter(out, TBK_LOG_WARNING,
             "-stratifyKey finds " +
                 auditCount(keys.classes, "class", "classes") + " in " +
                 auditCount(input.size(), "image", "images") +
                 ", more than the " + std::to_string(foldImages) +
                 " images of a fold: most classes are too small to have a "
                 "share in every fold, and the class shares cannot be "
                 "balanced (does the key catch more than the class, such as "
                 "a frame number?)");
  }

  std::vector<int> foldOf;
  std::string joined;  // with -duplicates, what the grouping did
  DuplicateGroups groups;
  // Either way foldOf ends up with one fold per scene, so everything after this works the same
  // with and without -duplicates.
  if (settings.duplicates) {
    const Status grouped =
        joinDuplicates(settings, input, keys, folds, foldOf, joined, groups);
    if (!grouped) return failRun(out, grouped.message());
  } else {
    foldOf = assignScenes(plan, keys, folds);
  }
  // foldOf is moved from here on; the folds are read from made.
  const SceneFolds made = describeFolds(keys, folds, std::move(foldOf));

  // Both texts are finished before either file is touched, so a failure while building them leaves
  // no label file without its kept leaks file.
  const std::string labels = foldLabelText(keys, made);
  std::vector<ResultFile> files = {
      {settings.foldLabels, "fold label file", labels}};
  std::string kept;
  if (!settings.keptLeaks.empty()) {
    // A picture with thousands of copies across groups makes millions of
    // image pairs, each a line: say which file and how many, not a bare
    // "out of memory" from the top of the tool.
    try {
      kept = keptLeaksTable(input, groups);
    } catch (const std::bad_alloc&) {
      // The count in the message is multiplied out from the group sizes and needs no list of
      // pairs, so it can still be had after the memory ran out.
      return failRun(
          out,
          tbkPrintable(settings.keptLeaks) + ": out of memory listing its " +
              auditCount(keptImagePairs(groups), "kept pair", "kept pairs") +
              " (a line each); neither file was written");
    }
    files.push_back({settings.keptLeaks, "kept leaks file", kept});
  }
  // The console output waits for this call, so a failed write is not preceded by a table that
  // looks like success.
  const Status written = writeFilesAtomically(files);
  if (!written) return failRun(out, written.message());

  const size_t n = input.size();
  putTable(made, keys.classes, n, out);
  // Empty without -duplicates, which puts nothing.
  out.put(joined);
  // Puts the seed next to the table, so that the same shuffle can be asked for again.
  if (settings.seed) out.put("seed " + std::to_string(*settings.seed) + "\n");
  // Needs the finished folds as well as the groups, so it cannot be part of joinDuplicates().
  if (settings.duplicates) warnOfUnevenGroups(out, input, groups, made);
  // The files are in place by now, so console trouble is a warning and the run still returns 0.
  warnIfConsoleFailed(out);
  logWrote(tbkPrintable(settings.foldLabels) + ": " +
           auditCount(n, "image", "images") + ", " +
           auditCount(keys.sizes.size(), "scene", "scenes") + ", " +
           auditCount(static_cast<size_t>(folds), "fold", "folds"));
  return 0;
}

}  // namespace tobrik
