#include "imagePrints.h"

#include <atomic>
#include <opencv2/core/utils/logger.hpp>

#include "decodeProgress.h"
#include "fingerprintFile.h"
#include "tbkLogger.h"
#include "toolMessages.h"

namespace tobrik {

std::vector<std::string> splitFileList(const std::string& list) {
  std::vector<std::string> paths;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    if (comma > from) paths.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return paths;
}

namespace {

// The prints of the fingerprint files `files`, with the images they hold no
// current entry for decoded.
Status fromFiles(const tbkImageSequence& input,
                 const std::vector<std::string>& files, unsigned threads,
                 int64_t maxPixels, std::vector<ImageFingerprint>& prints) {
  KnownFingerprints known;
  Status read = readFingerprintFiles(files, input, threads, known);
  if (!read) return read;
  prints = std::move(known.prints);
  if (known.stale.empty()) return read;
  logNote(std::to_string(known.stale.size()) +
          (known.stale.size() == 1 ? " image" : " images") +
          " decoded again: not in the fingerprint files or changed since");
  std::vector<ImageFingerprint> fresh;
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(known.stale.size(), done);
    fresh = fingerprintImages(input, known.stale, threads, &done, maxPixels);
  }
  for (size_t k = 0; k < known.stale.size(); ++k) {
    prints[known.stale[k]] = std::move(fresh[k]);
  }
  return read;
}

}  // namespace

OptionSpec fingerprintsOption(std::string& target) {
  return checkedOption("-fingerprints", "a comma separated list of files",
                       [&target](const char* text) {
                         if (splitFileList(text).empty()) return false;
                         target = text;
                         return true;
                       })
      .usage("<files>",
             "with -duplicates: take the fingerprints from these files of "
             "fingerprintImages (comma separated); images they hold no "
             "current entry for are decoded")
      .needing("-duplicates");
}

Status sequenceFingerprints(const tbkImageSequence& input,
                            const std::vector<std::string>& files,
                            unsigned threads, int64_t maxPixels,
                            std::vector<ImageFingerprint>& prints) {
  // Undecodable files are counted and named once by the caller, not one
  // warning each from the decoder.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  if (files.empty()) {
    std::atomic<size_t> done{0};
    DecodeProgress progress(input.size(), done);
    prints = fingerprintSequence(input, threads, &done, maxPixels);
  } else if (Status read = fromFiles(input, files, threads, maxPixels, prints);
             !read) {
    return read;
  }
  // Which images may share pixels depends on all of them, so the exact
  // fingerprints are completed here, for the files' prints and fresh ones
  // alike: both paths give the same.
  const std::vector<size_t> candidates = exactCandidates(prints);
  if (!candidates.empty()) {
    logNote(std::to_string(candidates.size()) +
            (candidates.size() == 1 ? " JPEG" : " JPEGs") +
            " decoded whole: an image of another format has "
            "the same size, so only their pixels can say whether they are "
            "copies");
  }
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(candidates.size(), done);
    completeExactPrints(input, prints, candidates, threads, &done, maxPixels);
  }
  // After the progress line: the codecs print nothing themselves, their
  // messages are summed up here once for the run.
  const std::string said = codecMessagesLine(input, prints);
  if (!said.empty() && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    tbkLogger::logMessage(TBK_LOG_WARNING, said);
  }
  return Status();
}

std::string codecMessagesLine(const tbkImageSequence& input,
                              const std::vector<ImageFingerprint>& prints,
                              const std::vector<size_t>* indices) {
  size_t count = 0;
  std::string named;
  for (size_t k = 0; k < prints.size(); ++k) {
    if (prints[k].warnings.empty()) continue;
    if (++count > kCodecMessagesNamed) continue;
    const size_t i = indices != nullptr ? (*indices)[k] : k;
    named += (count == 1 ? "image " : "; image ") + std::to_string(i) + ", \"" +
             tbkPrintable(input.nameView(i)) +
             "\": " + tbkPrintable(prints[k].warnings);
  }
  if (count == 0) return {};
  if (count > kCodecMessagesNamed) named += "; ...";
  return "the image codecs reported on " + std::to_string(count) +
         (count == 1 ? " image (" : " images (") + named + ")";
}

}  // namespace tobrik
