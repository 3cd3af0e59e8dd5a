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
#include "outputCheck.h"
#include "parallel.h"
#include "reportText.h"
#include "splitInput.h"
#include "splitMap.h"
#include "tbkImageSequence.h"
#include "tbkLogger.h"
#include "tobrikVersion.h"

namespace {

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
                                 const Split& split,
                                 const MapColumns& columns) {
  // Undecodable files are counted and named once, not one warning each.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const unsigned threads =
      settings.threads > 0 ? settings.threads : threadsFor(input.size(), 1024);
  std::vector<ImageFingerprint> prints;
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(input.size(), done);
    prints = fingerprintSequence(input, threads, &done,
                                 int64_t{settings.maxMegapixels} * 1000000);
  }
  return findDuplicateLeaks(input, prints, split, settings.hamming, threads,
                            columns);
}

}  // namespace

bool parseFoldReportArgs(int argc, const char* const* argv,
                         FoldReportSettings& settings) {
  // -hamming, -threads or -maxPixels: only with -duplicates
  bool searchOption = false;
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
      {"-maxPixels", true,
       [&](const char* text) {
         searchOption = true;
         return parseWholeNumber(text, settings.maxMegapixels, 1,
                                 kMaxMegapixels);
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
         "  -maxPixels <M>      :: images whose header declares more than M "
         "million pixels are not decoded, 1 to 100000 (default :: 100)\n"
         "\n"
         "Writes <report>.png (the split map) and <report>.json (the "
         "statistics per fold)\n"
         "and prints the statistics; writes no fold file.\n"
         "\n";
}

// Returns why `report` cannot name the two files, or the empty text: the
// files are the report name with ".png" and ".json" after it, so a name
// whose last part is empty, "." or ".." would make hidden files (".png",
// "..png") that nobody asked for.
std::string reportNameProblem(const std::string& report) {
  if (report.empty()) return "the report name is the empty text";
  const size_t slash = report.rfind('/');
  const std::string last =
      slash == std::string::npos ? report : report.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    return "the report name " + tbkPrintable(report) +
           " names a directory, not the file name the report's two files "
           "begin with";
  }
  return {};
}

int runFoldReport(const FoldReportSettings& settings, ConsoleOut& out) {
  std::string problem = reportNameProblem(settings.report);
  if (!problem.empty()) return fail(out, "no report made: " + problem);
  const std::string pngPath = settings.report + ".png";
  const std::string jsonPath = settings.report + ".json";
  problem = outputOnInput({pngPath, jsonPath},
                          {settings.imageSeq, settings.foldLabels});
  if (!problem.empty()) return fail(out, problem);

  SplitInput loaded;
  const SplitInputResult result = loadSplitInput(
      settings.imageSeq, settings.foldLabels, "no report made", loaded);
  if (!result.ok()) return fail(out, result.error);
  const Split& split = loaded.split;
  const tbkImageSequence& input = loaded.images;
  const int folds = split.folds;
  const int64_t images = static_cast<int64_t>(input.size());
  const MapColumns columns(images, settings.width);
  // Checked before any work, with what would help: a narrower map only when
  // the map at -width 1 fits both limits, else fewer folds.
  const std::string mapOf =
      "no report made: the split map of " +
      auditCount(static_cast<size_t>(folds), "fold", "folds");
  const int narrowest = MapColumns(images, 1).count();
  const int mostFolds =
      mostFoldsForMap(narrowest, settings.duplicates, kMaxMapPixels);
  const std::string fewerFolds =
      "no -width makes it fit; a map holds at most " +
      std::to_string(mostFolds) + " folds";
  const int64_t pixels = splitMapPixels(folds, columns.count());
  if (pixels > kMaxMapPixels) {
    return fail(
        out, mapOf + " would have " + std::to_string(pixels) +
                 " pixels, more than the " + std::to_string(kMaxMapPixels) +
                 " it may have (" +
                 (folds <= mostFolds ? "a smaller -width helps" : fewerFolds) +
                 ")");
  }
  const int64_t height =
      splitMapHeight(folds, columns.count(), settings.duplicates);
  if (height > kMaxMapHeight) {
    return fail(out, mapOf + " would be " + std::to_string(height) +
                         " pixels high, more than the " +
                         std::to_string(kMaxMapHeight) +
                         " the PNG encoder takes (" + fewerFolds + ")");
  }

  ReportSources sources{settings.imageSeq, settings.foldLabels,
                        foldAuditLines(auditFolds(split, input))};
  std::optional<DuplicateReport> duplicates;
  if (settings.duplicates) {
    duplicates = searchDuplicates(settings, input, split, columns);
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

  const SplitStatistics stats = splitStatistics(split, images);
  const FoldMapCells cells = foldMapCells(split, images, columns);
  const std::string title =
      auditCount(stats.images, "image", "images") + ", " +
      auditCount(stats.scenes, "scene", "scenes") + ", " +
      auditCount(static_cast<size_t>(folds), "fold", "folds");
  std::vector<unsigned char> png;
  if (!cv::imencode(".png", drawSplitMap(cells, folds, title, found), png)) {
    return fail(out, "no report made: the split map cannot be encoded");
  }
  problem = writeBoth(pngPath, png, jsonPath,
                      reportJson(stats, sources, found, input));
  if (!problem.empty()) return fail(out, "no report made: " + problem);

  out.put(foldTable(stats, found));
  out.flush();
  warnIfConsoleFailed(out);
  return 0;
}
