#include "fingerprintImages.h"

#include <atomic>
#include <cstring>

#include "atomicFile.h"
#include "decodeProgress.h"
#include "duplicateSearchLimits.h"
#include "imagePrints.h"
#include "outputCheck.h"
#include "parallel.h"
#include "runTool.h"
#include "tbkImageSequence.h"
#include "tbkLogger.h"
#include "toolMessages.h"

namespace tobrik {

namespace {

constexpr size_t kUndecodableNamed = 5;

std::string count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

bool parsePart(const char* text, FingerprintPart& part) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  const std::string k(text, slash);
  uint32_t parts = 0, which = 0;
  if (!parseWholeNumber(slash + 1, parts, 1u, kMaxParts) ||
      !parseWholeNumber(k.c_str(), which, 1u, parts)) {
    return false;
  }
  part = FingerprintPart{which, parts};
  return true;
}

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
      "3\" line).  foldReport and makeFoldLabels take it with "
      "-duplicates\n-fingerprints <fingerprints>[,<more>...]."};
}

int runFingerprintImages(const FingerprintImagesSettings& settings,
                         ConsoleOut& out) {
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
  for (size_t i = file.part.k - 1; i < file.images; i += file.part.n) {
    indices.push_back(i);
  }
  const unsigned threads = decodeThreads(settings.threads, indices.size());
  // The stamps come before the decoding: a file changed while it is decoded
  // then no longer matches its entry, and is decoded again when used.
  file.entries.resize(indices.size());
  forEachOnThreads(indices.size(), threads, [&](size_t k) {
    FingerprintEntry& e = file.entries[k];
    e.index = indices[k];
    e.name = input.nameAt(e.index);
    e.stamp = fileStamp(input.getDirectory() + e.name);
  });
  prepareOpenCvForDecoding();
  std::vector<ImageFingerprint> prints;
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(indices.size(), done);
    prints = fingerprintImages(input, indices, threads, &done,
                               kDefaultMaxPixels, settings.anyOrientation);
  }
  if (Status some = someDecoded(input, prints, &indices); !some) {
    return failRun(out, some.within("no fingerprints made").message());
  }
  const std::string said = codecMessagesLine(input, prints, &indices);
  size_t blank = 0;
  std::vector<size_t> undecodable;
  for (size_t k = 0; k < prints.size(); ++k) {
    if (!prints[k].decoded) undecodable.push_back(k);
    if (prints[k].blank) ++blank;
    file.entries[k].print = std::move(prints[k]);
  }
  const Status written = writeFileAtomically(
      settings.fingerprints, "fingerprint file", fingerprintText(file));
  if (!written) {
    return failRun(out, written.within("no fingerprints made").message());
  }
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
  warnIfConsoleFailed(out);
  logWrote(tbkPrintable(settings.fingerprints) + ": " +
           count(indices.size(), "image", "images") + " of " +
           std::to_string(file.images) + " (part " + file.part.text() + "), " +
           std::to_string(blank) + " blank, " +
           std::to_string(undecodable.size()) + " not decoded");
  return 0;
}

}  // namespace tobrik
