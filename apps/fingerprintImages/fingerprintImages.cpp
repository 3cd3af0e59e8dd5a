/*
 * Fingerprints the images of one interleaved part of an image sequence and writes them, with the
 * stamps of their files, as one fingerprint file. A run checks its output path against its inputs,
 * picks the part's images, decodes them until their files hold still, and writes the result in one
 * atomic step. The image indices, the prints and the file's entries are parallel lists: position k
 * means the same image in each. Single images that fail to decode or keep changing do not stop the
 * run; they are reported after the file is written.
 */
#include "fingerprintImages/fingerprintImages.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/atomicFile.h"
#include "base/parallel.h"
#include "common/decodeProgress.h"
#include "common/duplicateSearchLimits.h"
#include "common/imagePrints.h"
#include "common/outputCheck.h"
#include "common/runTool.h"
#include "common/toolMessages.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// The warning names at most this many undecodable images and then puts "; ..."; the number in
// front of it still counts them all.
constexpr size_t kUndecodableNamed = 5;

std::string count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Runs in every round between the decode and the second look at the files, so a test can change a
// file in just the span that the steadiness check must catch.
std::function<void()> afterDecodeHook;

// Decodes the images `indices` of `input` into `prints` (with their oriented
// hashes when `anyOrientation`) and stamps their
// `entries` (by position), each entry with the stamp of the bytes its print
// was made from.  A file is stat()ed before and after its decode; one whose
// state moved meanwhile, or whose modification time lies within the file
// clock's tick of the decode (a write in that tick would not move it), is
// decoded again a tick later, up to kRounds times in all.  Returns how many
// never held still: their entries get the stamp of a file that could not
// be looked at, which matches no file, so that every reader decodes them.
size_t decodeSteadyFiles(const tbkImageSequence& input,
                         const std::vector<size_t>& indices, unsigned threads,
                         bool anyOrientation,
                         std::vector<ImageFingerprint>& prints,
                         std::vector<FingerprintEntry>& entries) {
  constexpr int kRounds = 3;
  // Later rounds hold only the files still in doubt, but these stay positions in the full lists,
  // so `before`, `prints` and `entries` are addressed the same way in every round.
  std::vector<size_t> pending(indices.size());  // positions in `indices`
  for (size_t k = 0; k < pending.size(); ++k) pending[k] = k;
  std::vector<FileState> before(indices.size());
  int64_t tick = 0;
  for (int round = 0; round < kRounds && !pending.empty(); ++round) {
    if (round > 0) {
      // Waits for the longest tick among the files in doubt, so that a file written just before
      // the last round can pass the clock test in this one.
      std::this_thread::sleep_for(std::chrono::nanoseconds(tick));
    }
    // Read before the first look at any file: a modification time whose tick ended by then cannot
    // hide a later write. With a tick of 10 and a file modified at 100, a start of 105 leaves it
    // in doubt, while 112 accepts it.
    const int64_t start = fileClockNowNs();
    const auto pathOf = [&](size_t k) {
      return input.getDirectory() + entries[k].name;
    };
    forEachOnThreads(pending.size(), threads, [&](size_t j) {
      before[pending[j]] = fileState(pathOf(pending[j]));
    });
    std::vector<size_t> images(pending.size());
    for (size_t j = 0; j < pending.size(); ++j) {
      // The decoder takes indices into the sequence, so the positions are translated here; its
      // results come back in the order of `pending`.
      images[j] = indices[pending[j]];
    }
    std::vector<ImageFingerprint> fresh;
    {
      std::atomic<size_t> done{0};
      std::optional<DecodeProgress> progress;
      // Only the first round, which decodes the whole part, shows progress. `progress` is declared
      // after `done`, the counter it is given, and so is destroyed before it.
      if (round == 0) progress.emplace(images.size(), done);
      fresh = fingerprintImages(input, images, threads, &done,
                                kDefaultMaxPixels, anyOrientation);
    }
    if (afterDecodeHook) afterDecodeHook();
    // One char per file rather than vector<bool>, whose packed bits would make threads that write
    // neighbouring elements race.
    std::vector<char> steady(pending.size(), 0);
    forEachOnThreads(pending.size(), threads, [&](size_t j) {
      const size_t k = pending[j];
      const FileState after = fileState(pathOf(k));
      // Equal states before and after are needed in any case. A negative size skips the clock
      // test, so two equal looks are then enough.
      steady[j] =
          after == before[k] &&
          (after.stamp.size < 0 ||
           after.stamp.mtimeNs + fileTimeTickNs(after.stamp.mtimeNs) <= start);
    });
    std::vector<size_t> unsure;
    tick = 0;
    for (size_t j = 0; j < pending.size(); ++j) {
      const size_t k = pending[j];
      // Print and stamp are replaced together in each round, so they belong to the same decode.
      // The stamp is the one taken before it, which for a steady file equals the one after.
      prints[k] = std::move(fresh[j]);
      entries[k].stamp = before[k].stamp;
      if (!steady[j]) {
        unsure.push_back(k);
        tick = std::max(tick, fileTimeTickNs(before[k].stamp.mtimeNs));
      }
    }
    pending = std::move(unsure);
  }
  for (size_t k : pending) entries[k].stamp = FileStamp{};
  return pending.size();
}

}  // namespace

void setAfterDecodeHookForTesting(std::function<void()> hook) {
  afterDecodeHook = std::move(hook);
}

// Parses "K/N" and leaves `part` untouched unless both numbers are good.
bool parsePart(const char* text, FingerprintPart& part) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string k(text, slash);
  uint32_t parts = 0, which = 0;
  // N is parsed first because it is the upper limit for K: "2/4" gives k = 2 and n = 4, while
  // "3/2" fails on K.
  if (!parseWholeNumber(slash + 1, parts, 1u, kMaxParts) ||
      !parseWholeNumber(k.c_str(), which, 1u, parts)) {
    return false;
  }
  part = FingerprintPart{which, parts};
  return true;
}

// The result keeps pointers and references into `settings`, which must therefore outlive it;
// parsing fills the struct in place.
ToolCommandLine fingerprintImagesCommandLine(
    FingerprintImagesSettings& settings) {
  return {
      "fingerprintImages",
      {
          wholeNumberOption("-threads", settings.threads, 1u, kMaxThreads)
              .usage("<T>", "threads that decode images, " +
                                rangeText(1, kMaxThreads) +
                                " (default :: the CPUs the run was given)"),
          checkedOption("-part",
                        "K/N with 1 <= K <= N <= " + std::to_string(kMaxParts),
                        [&settings](const char* text) {
                          return parsePart(text, settings.part);
                        })
              .usage("<K/N>",
                     "only the K-th of N interleaved parts: the images i "
                     "(from 0) with i % N = K - 1 (default :: 1/1, all)"),
          flagOption("-anyOrientation", settings.anyOrientation)
              .usage("",
                     "also the difference hashes of each picture mirrored "
                     "and turned, for the searches with -anyOrientation"),
      },
      {{"<imageSeq>", &settings.imageSeq},
       {"<fingerprints>", &settings.fingerprints}},
      "Writes <fingerprints>: per image its name, its file's size and "
      "modification time,\nits size, difference hash and exact hash "
      "(of its pixels, or of a JPEG's\ncoefficients), whether it is "
      "blank or cannot be decoded (CSV after a \"# tobrik\nfingerprints "
      "4\" line).  foldReport and makeFoldLabels take it with "
      "-duplicates\n-fingerprints <fingerprints>[,<more>...]."};
}

// Returns 0 once the file is written, even if some images could not be decoded; every earlier stop
// returns what failRun() gives.
int runFingerprintImages(const FingerprintImagesSettings& settings,
                         ConsoleOut& out) {
  // Needs only the two paths, so it comes before the sequence is read; the check against the
  // images themselves has to wait until their names are loaded.
  const Status onInput =
      outputOnInput({settings.fingerprints}, {settings.imageSeq});
  if (!onInput) return failRun(out, onInput);
  tbkImageSequence input;
  const tbkLoadStatus loaded = input.loadQuietly(settings.imageSeq);
  if (!loaded) {
    return failRun(
        out, "no fingerprints made: cannot read image sequence " +
                 tbkPrintable(settings.imageSeq) + ": " + loaded.reason +
                 wrongOrderHint(settings.imageSeq, InputKind::kImageSequence));
  }
  if (Status onImage = outputOnImage({settings.fingerprints}, input);
      !onImage) {
    return failRun(out, onImage);
  }
  FingerprintFile file;
  file.part = settings.part;
  file.anyOrientation = settings.anyOrientation;
  file.images = input.size();
  std::vector<size_t> indices;
  indices.reserve(file.part.countOf(file.images));
  // k counts from 1 and indices from 0. Part 2 of 3 over 8 images takes 1, 4 and 7; a k above the
  // number of images takes none, and part 1 of 1 takes all.
  for (size_t i = file.part.k - 1; i < file.images; i += file.part.n) {
    indices.push_back(i);
  }
  const unsigned threads = decodeThreads(settings.threads, indices.size());
  file.entries.resize(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    file.entries[k].index = indices[k];
    // The names must be in place before decoding, since decodeSteadyFiles() builds each file's
    // path from its entry.
    file.entries[k].name = input.nameAt(indices[k]);
  }
  prepareForDecoding();
  std::vector<ImageFingerprint> prints(indices.size());
  const size_t changed = decodeSteadyFiles(
      input, indices, threads, settings.anyOrientation, prints, file.entries);
  // A part is not the sequence: one part's images may all be broken while
  // the others' decode, and a part that fails for good would be resubmitted
  // for ever. So only a whole run stops here; the merge stops when no part
  // decoded an image.
  if (Status some = someDecoded(input, prints, &indices);
      !some && file.part.n == 1) {
    return failRun(out, some.within("no fingerprints made").message());
  }
  // Has to be made while `prints` is whole: the loop below moves each print into its entry.
  const std::string said = codecMessagesLine(input, prints, &indices);
  size_t blank = 0;
  std::vector<size_t> undecodable;
  for (size_t k = 0; k < prints.size(); ++k) {
    // Both flags are read before the move. `undecodable` collects positions in `file.entries`, not
    // image indices; the warning takes the image's index from the entry.
    if (!prints[k].decoded) undecodable.push_back(k);
    if (prints[k].blank) ++blank;
    file.entries[k].print = std::move(prints[k]);
  }
  const Status written = writeFileAtomically(
      settings.fingerprints, "fingerprint file", fingerprintText(file));
  if (!written) {
    return failRun(out, written.within("no fingerprints made").message());
  }
  // Comes after the write, so a run that fails there logs only that error. The level is tested
  // first to spare building a text that would not be shown.
  if (!undecodable.empty() && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    std::string named;
    for (size_t j = 0; j < undecodable.size() && j < kUndecodableNamed; ++j) {
      const FingerprintEntry& e = file.entries[undecodable[j]];
      named += (j == 0 ? "image " : "; image ") + std::to_string(e.index) +
               ", \"" + tbkPrintable(e.name) + "\", read from " +
               triedPathText(input, e.index) + ": " +
               tbkPrintable(e.print.problem);
    }
    if (undecodable.size() > kUndecodableNamed) named += "; ...";
    named += directoryOriginText(input);
    logAfter(out, TBK_LOG_WARNING,
             count(undecodable.size(), "image cannot", "images cannot") +
                 " be decoded and " + (undecodable.size() == 1 ? "is" : "are") +
                 " written as such (" + named + ")");
  }
  if (!said.empty() && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    logAfter(out, TBK_LOG_WARNING, said);
  }
  // These are the images still in doubt after the last round; their prints are in the file, but
  // under a stamp that matches no file.
  if (changed > 0 && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    logAfter(out, TBK_LOG_WARNING,
             count(changed, "image", "images") +
                 " kept changing while decoded: written as changed, to be "
                 "decoded again where the file is used");
  }
  warnIfConsoleFailed(out);
  // Sets the part's images against those of the whole sequence: part 2 of 3 over 8 images reports
  // "3 images of 8".
  logWrote(tbkPrintable(settings.fingerprints) + ": " +
           count(indices.size(), "image", "images") + " of " +
           std::to_string(file.images) + " (part " + file.part.text() + "), " +
           std::to_string(blank) + " blank, " +
           std::to_string(undecodable.size()) + " not decoded");
  return 0;
}

}  // namespace tobrik
