#include "foldReport/foldReport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/atomicFile.h"
#include "base/regularFile.h"
#include "common/commandLine.h"
#include "common/duplicateSearchLimits.h"
#include "common/imagePrints.h"
#include "common/outputCheck.h"
#include "common/runTool.h"
#include "common/toolMessages.h"
#include "duplicates/imageFingerprint.h"
#include "duplicates/leakPairs.h"
#include "foldReport/duplicateText.h"
#include "foldReport/leakPage.h"
#include "foldReport/leaksTable.h"
#include "foldReport/perImageTable.h"
#include "foldReport/reportText.h"
#include "foldReport/splitMap.h"
#include "folds/foldAudit.h"
#include "folds/foldLabels.h"
#include "folds/foldStats.h"
#include "folds/splitInput.h"
#include "io/pngEncode.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// Holds a view, not a copy: the buffer behind `bytes` must stay alive and unchanged until
// writeAll() returns.
struct ReportFile {
  std::string path;
  std::string_view bytes;
};

// Writes the files to temporaries, then puts all in place, with them
// `streamed`, already written and closed; returns success or the failure.
Status writeAll(const std::vector<ReportFile>& reportFiles,
                std::vector<AtomicFile> streamed) {
  std::vector<AtomicFile> files(reportFiles.size());
  for (AtomicFile& file : streamed) files.push_back(std::move(file));
  for (size_t i = 0; i < reportFiles.size(); ++i) {
    if (!files[i].open(reportFiles[i].path) ||
        !files[i].write(reportFiles[i].bytes) || !files[i].close()) {
      return files[i].status("cannot write");
    }
  }
  // All or none, also when a stop signal comes between the renames.
  const size_t failed = AtomicFile::commitAll(files.data(), files.size());
  if (failed < files.size()) return files[failed].status("cannot write");
  return Status();
}

// Returns success, or why the fingerprint files cannot be used or the search
// failed.
Status searchDuplicates(const FoldReportSettings& settings,
                        const tbkImageSequence& input, const Split& split,
                        const MapColumns& columns,
                        const std::vector<PlacedRun>& runs,
                        DuplicateReport& report,
                        std::vector<std::vector<bool>>& marked) {
  std::vector<uint32_t> placed;  // where the map shows each image
  if (settings.order != ImageOrder::kSequence) placed = imagePositions(runs);
  const std::vector<uint32_t>* positions = placed.empty() ? nullptr : &placed;
  const unsigned threads = decodeThreads(settings.threads, input.size());
  std::vector<ImageFingerprint> prints;
  Status printed =
      sequenceFingerprints(input, settings.fingerprints, threads,
                           int64_t{settings.maxMegapixels} * 1000000,
                           settings.anyOrientation, prints);
  if (!printed) return printed;
  LeakColumns leakColumns(columns, static_cast<size_t>(split.folds), positions);
  Status searched = findDuplicateLeaks(input, prints, split, settings.hamming,
                                       threads, report, leakColumns.marker());
  marked = leakColumns.marked();
  return searched;
}

// Writes every leaking pair into `file` (opened for `path`) as the leaks
// table, with the orientation column when `orientations`, a buffer at a time,
// and hands each to `page` when given.  Returns success or why the file cannot
// be written.
Status streamLeaks(const DuplicateReport& report, const ImageRoles& roles,
                   const tbkImageSequence& input, const std::string& path,
                   bool orientations, AtomicFile& file,
                   LeakPageSelection* page) {
  constexpr size_t kBuffer = 1 << 20;
  if (!file.open(path)) return file.status("cannot write");
  std::string buffer = leaksHeader(orientations);
  buffer.reserve(kBuffer + 4096);
  bool ok = true;
  forEachLeakPair(report, roles, input, [&](const LeakPair& pair) {
    if (page != nullptr) page->add(pair);
    appendLeakLine(buffer, pair, input, orientations);
    if (buffer.size() >= kBuffer) {
      ok = ok && file.write(buffer);
      buffer.clear();
    }
  });
  if (!file.write(buffer) || !ok || !file.close()) {
    return file.status("cannot write");
  }
  return Status();
}

// Writes the per-image table to `file`, opened at `path`, and closes it;
// returns success or the failure.
Status streamPerImage(const tbkImageSequence& input, const Split& split,
                      const std::vector<int32_t>& sceneNumbers,
                      const std::string& path, AtomicFile& file) {
  if (!file.open(path)) return file.status("cannot write");
  const bool written = putPerImageTable(input, split, sceneNumbers,
                                        [&file](std::string_view piece) {
                                          return file.write(piece);
                                        }) &&
                       file.close();
  return written ? Status() : file.status("cannot write");
}

// Returns success when the split map of `folds` folds over `columns` fits
// the encoder's and the report's limits; else why not, with what would help
// (checked before any work): a narrower map only when the map at -width 1
// fits both limits, else fewer folds.
Status mapFits(const FoldReportSettings& settings, int folds, int64_t images,
               const MapColumns& columns) {
  const std::string mapOf =
      "no report made: the split map of " +
      auditCount(static_cast<size_t>(folds), "fold", "folds");
  const int narrowest = MapColumns(images, 1).count();
  const int mostFolds =
      mostFoldsForMap(narrowest, settings.duplicates, kMaxMapPixels);
  const std::string fewerFolds =
      "no -width makes it fit; a map holds at most " +
      std::to_string(mostFolds) + " folds";
  const int64_t pixels =
      splitMapPixels(folds, columns.count(), settings.duplicates);
  if (pixels > kMaxMapPixels) {
    return Status::failure(
        mapOf + " would have " + std::to_string(pixels) +
        " pixels, more than the " + std::to_string(kMaxMapPixels) +
        " it may have (" +
        (folds <= mostFolds ? "a smaller -width helps" : fewerFolds) + ")");
  }
  const int64_t height =
      splitMapHeight(folds, columns.count(), settings.duplicates);
  if (height > kMaxMapHeight) {
    return Status::failure(mapOf + " would be " + std::to_string(height) +
                           " pixels high, more than the " +
                           std::to_string(kMaxMapHeight) +
                           " the PNG encoder takes (" + fewerFolds + ")");
  }
  return Status();
}

// Returns the message for inputs that did not load, with the hint for an
// image sequence and a label file given the wrong way round.
std::string loadFailure(const FoldReportSettings& settings,
                        const SplitInputResult& result) {
  if (result.stop == SplitInputStop::kLabels) {
    return result.status.message() +
           wrongOrderHint(settings.foldLabels, InputKind::kFoldLabels);
  }
  if (result.stop == SplitInputStop::kImages) {
    return result.status.message() +
           wrongOrderHint(settings.imageSeq, InputKind::kImageSequence);
  }
  return result.status.message();
}

// Reads the kept leaks file at `path` (none when empty) into `kept`.
// Returns success, or why it cannot be read or does not fit `input`.
Status readKeptLeaksFile(const std::string& path, const tbkImageSequence& input,
                         KeptLeaks& kept) {
  if (path.empty()) return Status();
  std::string text;
  const Status read =
      readRegularFile(path, DirectoryProblem::isDirectory, text);
  if (!read) {
    return read.within("cannot read kept leaks file " + tbkPrintable(path));
  }
  return readKeptLeaks(text, path, input, kept);
}

// Logs the report's warning lines, as warnings.
void logWarnings(const std::vector<std::string>& lines) {
  if (tbkLogger::getLogLevel() < TBK_LOG_WARNING) return;
  for (const std::string& line : lines) {
    tbkLogger::logMessage(TBK_LOG_WARNING, line);
  }
}

// Returns the paths joined as "a, b and c", made printable.
std::string pathList(const std::vector<std::string>& paths) {
  std::string list;
  for (size_t i = 0; i < paths.size(); ++i) {
    list += (i == 0                  ? ""
             : i + 1 == paths.size() ? " and "
                                     : ", ") +
            tbkPrintable(paths[i]);
  }
  return list;
}

// Returns the leak page of what `selection` kept, its blank strip as long
// as -htmlPairs, the thumbnails decoded on the run's threads.
std::string makeLeakPage(const FoldReportSettings& settings,
                         LeakPageSelection& selection,
                         const DuplicateReport& report, const ImageRoles& roles,
                         const tbkImageSequence& input, LeakPageParts parts) {
  const std::vector<PageFold> shown = selection.finish();
  parts.blankShown =
      std::min(report.blank.size(), static_cast<size_t>(settings.htmlPairs));
  const auto thumbs =
      makeThumbnails(input, pageImages(shown, report, parts.blankShown),
                     decodeThreads(settings.threads, input.size()),
                     int64_t{settings.maxMegapixels} * 1000000);
  return leakPageHtml(parts, shown, report, roles, input, thumbs);
}

// Returns the warning for the kept leaks that lie apart in some fold but
// that the search did not find, so that the page can neither mark nor count
// them, or the empty text when there are none.  The likely why, from the
// first of them: a distance beyond this run's -hamming, a pair found in
// another orientation by a makeFoldLabels run with -anyOrientation, or one
// found through a centre cut by a run with a larger -hamming.
std::string unfoundKeptLeaks(const FoldReportSettings& settings,
                             const KeptLeaks& kept,
                             const std::unordered_set<uint64_t>& seen,
                             const ImageRoles& roles,
                             const tbkImageSequence& input) {
  size_t unfound = 0;
  uint64_t first = UINT64_MAX;
  for (const auto& [key, distance] : kept) {
    if (seen.count(key) > 0 ||
        !roles.apartInSomeFold(key >> 32, key & 0xffffffffu)) {
      continue;
    }
    ++unfound;
    first = std::min(first, key);
  }
  if (unfound == 0) return std::string();
  const size_t a = first >> 32, b = first & 0xffffffffu;
  const int distance = kept.at(first);
  const std::string hamming = std::to_string(settings.hamming);
  const std::string orientation =
      "only in another orientation, as makeFoldLabels -anyOrientation finds "
      "pairs: run foldReport with -anyOrientation too";
  // A centre cut is searched within half of -hamming: a pair that a larger
  // -hamming found through one lies within this run's -hamming, unfound.
  const std::string cut =
      "only between a centre cut of one and the other, which a search takes "
      "within half of its -hamming: run foldReport with the -hamming "
      "makeFoldLabels had";
  std::string why;
  if (distance > settings.hamming) {
    why = "it is more than -hamming " + hamming +
          " apart: run foldReport with the -hamming makeFoldLabels had";
  } else if (2 * distance > settings.hamming) {
    why = "within -hamming " + hamming + " " +
          (settings.anyOrientation ? cut : orientation + "; or " + cut);
  } else if (!settings.anyOrientation) {
    why = "within -hamming " + hamming + " " + orientation;
  } else {
    why = "is the file made for this label file and these images?";
  }
  return "kept leaks file " + tbkPrintable(settings.keptLeaks) + " lists " +
         auditCount(unfound, "pair", "pairs") +
         " across folds that this search did not find, which the page "
         "neither marks nor counts (the first: " +
         auditImageText(a, input.nameView(a)) + " and " +
         auditImageText(b, input.nameView(b)) + ", " +
         auditCount(static_cast<size_t>(distance), "bit", "bits") +
         " apart): " + why;
}

// With -duplicates: streams the leaks table into a new file at the end of
// `streamed` and, with -html, makes the leak page of `parts` into `page`.
// Returns success, or why the table cannot be written.
Status writeLeaks(const FoldReportSettings& settings,
                  const DuplicateReport& report, const Split& split,
                  const tbkImageSequence& input,
                  const std::vector<int32_t>& sceneNumbers,
                  const std::string& leaksPath, LeakPageParts parts,
                  std::vector<AtomicFile>& streamed, std::string& page) {
  const ImageRoles roles(split, static_cast<int64_t>(input.size()),
                         sceneNumbers);
  std::optional<LeakPageSelection> selection;
  if (settings.html) {
    selection.emplace(report.perFold.size(),
                      static_cast<size_t>(settings.htmlPairs), parts.kept);
  }
  streamed.emplace_back();
  const Status written =
      streamLeaks(report, roles, input, leaksPath, settings.anyOrientation,
                  streamed.back(), selection ? &*selection : nullptr);
  if (!written) return written;
  if (selection) {
    if (parts.kept != nullptr) {
      const std::string unfound = unfoundKeptLeaks(
          settings, *parts.kept, selection->keptSeen(), roles, input);
      if (!unfound.empty()) tbkLogger::logMessage(TBK_LOG_WARNING, unfound);
    }
    page = makeLeakPage(settings, *selection, report, roles, input,
                        std::move(parts));
  }
  return Status();
}

}  // namespace

ToolCommandLine foldReportCommandLine(FoldReportSettings& settings) {
  return {
      "foldReport",
      {
          wholeNumberOption("-width", settings.width, 1, kMaxMapWidth)
              .usage("<W>", "width of the split map's plot area in pixels, " +
                                rangeText(1, kMaxMapWidth) +
                                " (default :: 1200)"),
          checkedOption("-order", "sequence or scene",
                        [&settings](const char* text) {
                          const std::string order = text;
                          if (order != "sequence" && order != "scene") {
                            return false;
                          }
                          settings.order = order == "scene"
                                               ? ImageOrder::kScene
                                               : ImageOrder::kSequence;
                          return true;
                        })
              .usage("<O>",
                     "the map's order of images: sequence, or scene (scenes "
                     "by their first image, each in sequence order) "
                     "(default :: sequence)"),
          flagOption("-perImage", settings.perImage)
              .usage("",
                     "also write <report>.csv, the test and training folds "
                     "of every image"),
          flagOption("-duplicates", settings.duplicates)
              .usage("",
                     "also decode every image, report test images with "
                     "an exact or near duplicate among the fold's training "
                     "images and list every duplicate in "
                     "<report>.duplicates.csv"),
          wholeNumberOption("-hamming", settings.hamming, 0, kMaxHamming)
              .usage("<D>",
                     "with -duplicates: near duplicates differ in at most D "
                     "of 64 difference-hash bits, " +
                         rangeText(0, kMaxHamming) + " (default :: 4)")
              .needing("-duplicates"),
          wholeNumberOption("-threads", settings.threads, 1u, kMaxThreads)
              .usage("<T>", "with -duplicates: threads that decode images, " +
                                rangeText(1, kMaxThreads) +
                                " (default :: the CPUs the run was given)")
              .needing("-duplicates"),
          wholeNumberOption("-maxPixels", settings.maxMegapixels, 1,
                            kMaxMegapixels)
              .usage("<M>",
                     "with -duplicates: images whose header declares more "
                     "than M million pixels are not decoded, " +
                         rangeText(1, kMaxMegapixels) + " (default :: 100)")
              .needing("-duplicates"),
          fingerprintsOption(settings.fingerprints),
          anyOrientationOption(settings.anyOrientation),
          flagOption("-html", settings.html)
              .usage("",
                     "with -duplicates: also write <report>.html, a page "
                     "of the leaking pairs as thumbnails")
              .needing("-duplicates"),
          wholeNumberOption("-htmlPairs", settings.htmlPairs, 0, kMaxHtmlPairs)
              .usage("<N>",
                     "with -html: the closest N pairs per fold are shown, " +
                         rangeText(0, kMaxHtmlPairs) + " (default :: 200)")
              .needing("-html"),
          textOption("-keptLeaks", settings.keptLeaks)
              .usage("<csv>",
                     "with -html: the kept leaks file of makeFoldLabels "
                     "-duplicates -keptLeaks, whose pairs the page marks")
              .needing("-html"),
      },
      {{"<imageSeq>", &settings.imageSeq},
       {"<foldLabels>", &settings.foldLabels},
       {"<report>", &settings.report}},
      "Writes <report>.png (the split map) and <report>.json (the statistics "
      "per fold)\nand prints the statistics; writes no fold file.  A trailing "
      ".png or .json is\ntaken off <report>."};
}

// Only kRun gives true, so a request for help comes out as false just like an error. A caller that
// must tell them apart needs the outcome itself.
bool parseFoldReportArgs(int argc, const char* const* argv,
                         FoldReportSettings& settings) {
  return parseToolCommandLine(argc, argv, foldReportCommandLine(settings))
             .outcome == CommandLineOutcome::kRun;
}

// Takes off one suffix at most, because the first match returns: "r.json.png" becomes "r.json".
// The match is case-sensitive, and ".png" alone becomes the empty text, which checkReportName()
// refuses.
std::string reportBaseName(const std::string& report) {
  for (const std::string_view suffix : {".png", ".json"}) {
    // The length test has to come first: for a shorter name the unsigned subtraction would wrap
    // round and compare() would throw.
    if (report.size() >= suffix.size() &&
        report.compare(report.size() - suffix.size(), suffix.size(), suffix) ==
            0) {
      return report.substr(0, report.size() - suffix.size());
    }
  }
  return report;
}

namespace {

// Returns success, or why `report` cannot name the two files: the files
// are the report name with ".png" and ".json" after it, so a name whose last
// part is empty, "." or ".." would make hidden files (".png", "..png") that
// nobody asked for.
Status checkReportName(const std::string& report) {
  if (report.empty()) {
    return Status::failure("the report name is the empty text");
  }
  const size_t slash = report.rfind('/');
  const std::string last =
      slash == std::string::npos ? report : report.substr(slash + 1);
  // Sees the name after the suffix is gone, so "out/..png" arrives as "out/." and is refused, as
  // is "out/" with its empty last part.
  if (last.empty() || last == "." || last == "..") {
    return Status::failure(
        "the report name " + tbkPrintable(report) +
        " names a directory, not the file name the report's two files "
        "begin with");
  }
  return Status();
}

}  // namespace

int runFoldReport(const FoldReportSettings& settings, ConsoleOut& out) {
  const std::string report = reportBaseName(settings.report);
  const Status named = checkReportName(report);
  if (!named) return failRun(out, named.within("no report made"));
  const std::string pngPath = report + ".png";
  const std::string jsonPath = report + ".json";
  const std::string csvPath = settings.perImage ? report + ".csv" : "";
  const std::string duplicatesPath =
      settings.duplicates ? report + ".duplicates.csv" : "";
  const std::string leaksPath =
      settings.duplicates ? report + ".leaks.csv" : "";
  const std::string htmlPath = settings.html ? report + ".html" : "";
  std::vector<std::string> outputs = {pngPath, jsonPath};
  if (settings.perImage) outputs.push_back(csvPath);
  if (settings.duplicates) outputs.push_back(duplicatesPath);
  if (settings.duplicates) outputs.push_back(leaksPath);
  if (settings.html) outputs.push_back(htmlPath);
  std::vector<std::string> inputs = {settings.imageSeq, settings.foldLabels};
  if (Status listed = appendFingerprintInputs(settings.fingerprints, inputs);
      !listed) {
    return failRun(out, listed.within("no report made"));
  }
  if (!settings.keptLeaks.empty()) inputs.push_back(settings.keptLeaks);
  const Status onInput = outputOnInput(outputs, inputs);
  if (!onInput) return failRun(out, onInput);

  SplitInput loaded;
  const SplitInputResult result = loadSplitInput(
      settings.imageSeq, settings.foldLabels, "no report made", loaded);
  if (!result.ok()) return failRun(out, loadFailure(settings, result));
  const Split& split = loaded.split;
  const tbkImageSequence& input = loaded.images;
  KeptLeaks kept;
  if (Status read = readKeptLeaksFile(settings.keptLeaks, input, kept); !read) {
    return failRun(out, read.within("no report made"));
  }
  if (Status onImage = outputOnImage(outputs, input); !onImage) {
    return failRun(out, onImage);
  }
  const int folds = split.folds;
  const int64_t images = static_cast<int64_t>(input.size());
  const MapColumns columns(images, settings.width);
  if (Status fits = mapFits(settings, folds, images, columns); !fits) {
    return failRun(out, fits);
  }

  ReportSources sources{settings.imageSeq, settings.foldLabels,
                        foldAuditLines(auditFolds(split, input))};
  const SceneIds scenes = sceneIdsByNumber(result.labels.sceneNumbers);
  const std::vector<PlacedRun> runs =
      placeRuns(split, scenes, images, settings.order);
  std::optional<DuplicateReport> duplicates;
  std::vector<std::vector<bool>> marked;  // per fold, the map's columns
  if (settings.duplicates) {
    duplicates.emplace();
    const Status searched = searchDuplicates(settings, input, split, columns,
                                             runs, *duplicates, marked);
    if (!searched) {
      return failRun(out, searched.within("no report made").message());
    }
    for (std::string& line : duplicateLines(*duplicates, input)) {
      sources.warnings.push_back(std::move(line));
    }
  }
  logWarnings(sources.warnings);
  const DuplicateReport* found = duplicates ? &*duplicates : nullptr;

  SplitStatistics stats = splitStatistics(split, images);
  countScenesByNumber(split, scenes, images, stats);
  const MapShares shares = mapShares(split, runs, settings.order, columns);
  const std::string title =
      auditCount(stats.images, "image", "images") + ", " +
      auditCount(stats.scenes, "scene", "scenes") + ", " +
      auditCount(static_cast<size_t>(folds), "fold", "folds");
  std::vector<unsigned char> png;
  // Through libpng: OpenCV's encoder would load all its codecs for it.
  // Level 3: 1.3 ms for a map of 1280 x 244 (10 KB), where level 6 took 5
  // ms (a third of a run that reads its fingerprints from a file) for a file
  // half the size.
  if (!encodePng(drawSplitMap(shares, folds, title, found ? &marked : nullptr),
                 3, png, PngContent::kDrawing)) {
    return failRun(out, "no report made: the split map cannot be encoded");
  }
  const std::string json = reportJson(stats, sources, found, input);
  const std::string duplicateList =
      found != nullptr ? duplicatesTable(*found, input) : std::string();
  const std::string_view pngBytes(reinterpret_cast<const char*>(png.data()),
                                  png.size());
  std::vector<ReportFile> files = {{pngPath, pngBytes}, {jsonPath, json}};
  if (!duplicatesPath.empty()) files.push_back({duplicatesPath, duplicateList});
  std::vector<AtomicFile> streamed;
  if (!csvPath.empty()) {
    streamed.emplace_back();
    const Status tableWritten = streamPerImage(
        input, split, result.labels.sceneNumbers, csvPath, streamed.back());
    if (!tableWritten) {
      return failRun(out, tableWritten.within("no report made"));
    }
  }
  std::string page;
  if (found != nullptr) {
    const Status leaked = writeLeaks(
        settings, *found, split, input, result.labels.sceneNumbers, leaksPath,
        LeakPageParts{title,
                      "Image sequence " + settings.imageSeq + ", fold labels " +
                          settings.foldLabels,
                      pngBytes, foldTableRows(stats, found),
                      std::string(fileNameOf(leaksPath)), 0, &kept},
        streamed, page);
    if (!leaked) return failRun(out, leaked.within("no report made"));
    if (settings.html) files.push_back({htmlPath, page});
  }
  const Status written = writeAll(files, std::move(streamed));
  if (!written) return failRun(out, written.within("no report made"));

  out.put(foldTable(stats, found));
  out.flush();
  warnIfConsoleFailed(out);
  std::vector<std::string> paths;
  for (const ReportFile& file : files) paths.push_back(file.path);
  if (!csvPath.empty()) paths.insert(paths.begin() + 2, csvPath);
  if (!leaksPath.empty()) paths.push_back(leaksPath);
  logWrote(pathList(paths) + ": " + title);
  return 0;
}

}  // namespace tobrik
