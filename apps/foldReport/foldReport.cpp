#include "foldReport.h"

#include <atomic>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <vector>

#include "atomicFile.h"
#include "commandLine.h"
#include "decodeProgress.h"
#include "duplicateLeaks.h"
#include "foldAudit.h"
#include "foldLabels.h"
#include "foldStats.h"
#include "imageFingerprint.h"
#include "parallel.h"
#include "reportText.h"
#include "splitMap.h"
#include "tbkImageSequence.h"
#include "tbkLogger.h"
#include "tobrikVersion.h"

namespace {

constexpr int kMaxFolds = 100000;

int fail(ConsoleOut& out, const std::string& message) {
  logAfter(out, TBK_LOG_ERROR, message);
  return 1;
}

// Writes both files to temporaries, then puts both in place; returns the
// error, or the empty text.
std::string writeBoth(const std::string& pngPath,
                      const std::vector<unsigned char>& png,
                      const std::string& jsonPath, const std::string& json) {
  AtomicFile files[2];
  const std::string* paths[2] = {&pngPath, &jsonPath};
  const std::string_view bytes[2] = {
      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
      json};
  for (int i = 0; i < 2; ++i) {
    if (!files[i].open(*paths[i]) || !files[i].write(bytes[i]) ||
        !files[i].close()) {
      return "cannot write " + tbkPrintable(*paths[i]) + ": " +
             std::strerror(files[i].error());
    }
  }
  // Both or neither, also when a stop signal comes between the renames.
  const size_t failed = AtomicFile::commitAll(files, 2);
  if (failed < 2) {
    return "cannot write " + tbkPrintable(files[failed].target()) + ": " +
           std::strerror(files[failed].error());
  }
  return {};
}

DuplicateReport searchDuplicates(const FoldReportSettings& settings,
                                 const tbkImageSequence& input,
                                 const std::vector<SceneRange>& ranges,
                                 const FoldLabelTable& table, int folds,
                                 const MapColumns& columns) {
  // Undecodable files are counted and named once, not one warning each.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const unsigned threads =
      settings.threads > 0 ? settings.threads : threadsFor(input.size(), 1024);
  std::vector<ImageFingerprint> prints;
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(input.size(), done);
    prints = fingerprintSequence(input, threads, &done);
  }
  return findDuplicateLeaks(input, prints, ranges, table, folds,
                            settings.hamming, threads, columns);
}

}  // namespace

bool parseFoldReportArgs(int argc, const char* const* argv,
                         FoldReportSettings& settings) {
  bool searchOption = false;  // -hamming or -threads: only with -duplicates
  const std::vector<OptionSpec> options = {
      {"-width", true,
       [&](const char* text) {
         return parseWholeNumber(text, settings.width, 1, kMaxMapWidth);
       }},
      flagOption("-duplicates", settings.duplicates),
      {"-hamming", true,
       [&](const char* text) {
         searchOption = true;
         return parseWholeNumber(text, settings.hamming, 0, kMaxHamming);
       }},
      {"-threads", true,
       [&](const char* text) {
         searchOption = true;
         return parseWholeNumber(text, settings.threads, 1u, kMaxThreads);
       }},
  };
  std::vector<std::string> rest;
  if (!parseCommandLine(argc, argv, options, UnknownOptions::kReject, 3,
                        rest) ||
      (searchOption && !settings.duplicates)) {
    return false;
  }
  settings.imageSeq = rest[0];
  settings.foldLabels = rest[1];
  settings.report = rest[2];
  return true;
}

void printFoldReportUsage(std::ostream& err) {
  err << "TOBRIK (Version: " TOBRIK_VERSION
         ")\n"
         "\n"
         "USAGE: ./foldReport [OPTIONS] <imageSeq> <foldLabels> <report>\n"
         "OPTIONS:\n"
         "  -width <W>          :: width of the split map's plot area in "
         "pixels, 1 to 20000 (default :: 1200)\n"
         "  -duplicates         :: also decode every image and report test "
         "images with an exact or near duplicate among the fold's training "
         "images\n"
         "  -hamming <D>        :: near duplicates differ in at most D of 64 "
         "difference-hash bits, 0 to 16 (default :: 4)\n"
         "  -threads <T>        :: threads that decode images (default :: "
         "the machine's cores)\n"
         "\n"
         "Writes <report>.png (the split map) and <report>.json (the "
         "statistics per fold)\n"
         "and prints the statistics; writes no fold file.\n"
         "\n";
}

int runFoldReport(const FoldReportSettings& settings, ConsoleOut& out) {
  std::vector<SceneRange> ranges;
  FoldLabelTable table;
  const FoldLabelRead read = readFoldLabels(settings.foldLabels, ranges, table);
  if (!read.ok()) {
    return fail(out, foldLabelErrorText(settings.foldLabels, read));
  }
  const int folds = read.foldCount;
  if (folds < 0) {
    return fail(out, "no report made: fold count " + std::to_string(folds) +
                         " is negative");
  }
  if (folds > kMaxFolds) {
    return fail(out, "no report made: fold count " + std::to_string(folds) +
                         " is more than the " + std::to_string(kMaxFolds) +
                         " folds crossSplit can make");
  }

  tbkImageSequence input;
  tbkLoadStatus loaded = input.load(settings.imageSeq);
  if (!loaded) {
    return fail(out, "no report made: cannot read image sequence " +
                         tbkPrintable(settings.imageSeq) + ": " +
                         loaded.reason);
  }
  const int64_t images = static_cast<int64_t>(input.size());
  const MapColumns columns(images, settings.width);
  const int64_t pixels = splitMapPixels(folds, columns.count());
  if (pixels > kMaxMapPixels) {
    return fail(out,
                "no report made: the split map of " +
                    auditCount(static_cast<size_t>(folds), "fold", "folds") +
                    " would have " + std::to_string(pixels) +
                    " pixels, more than the " + std::to_string(kMaxMapPixels) +
                    " it may have (a smaller -width helps)");
  }

  ReportSources sources{
      settings.imageSeq, settings.foldLabels,
      foldAuditLines(auditFolds(ranges, table, folds, input))};
  std::optional<DuplicateReport> duplicates;
  if (settings.duplicates) {
    duplicates =
        searchDuplicates(settings, input, ranges, table, folds, columns);
    for (std::string& line : duplicateLines(*duplicates, input)) {
      sources.warnings.push_back(std::move(line));
    }
  }
  if (tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    for (const std::string& line : sources.warnings) {
      tbkLogger::logMessage(TBK_LOG_WARNING, line);
    }
  }
  const DuplicateReport* found = duplicates ? &*duplicates : nullptr;

  const SplitStatistics stats = splitStatistics(ranges, table, folds, images);
  const FoldMapCells cells =
      foldMapCells(ranges, table, folds, images, columns);
  const std::string title =
      auditCount(stats.images, "image", "images") + ", " +
      auditCount(stats.scenes, "scene", "scenes") + ", " +
      auditCount(static_cast<size_t>(folds), "fold", "folds");
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", drawSplitMap(cells, folds, title, found), png)) {
    return fail(out, "no report made: the split map cannot be encoded");
  }
  std::string problem =
      writeBoth(settings.report + ".png", png, settings.report + ".json",
                reportJson(stats, sources, found, input));
  if (!problem.empty()) return fail(out, "no report made: " + problem);

  out.put(foldTable(stats, found));
  out.flush();
  warnIfConsoleFailed(out);
  return 0;
}
