// foldReport: shows what a split does before any fold file is written.
//
//   foldReport [OPTIONS] <imageSeq> <foldLabels> <report>
//
// Reads the two files as crossSplit does (the same reader, the same
// assignment, the same fold audit) and writes <report>.png, the split map,
// and <report>.json, the per-fold statistics, and prints the statistics as a
// table on standard output; with -perImage also <report>.csv, the folds of
// every image.  It writes no fold file.  With -duplicates it also
// decodes every image and reports, per fold, the test images that have an
// exact or near duplicate among the fold's training images, and writes
// <report>.duplicates.csv, every duplicate found, and <report>.leaks.csv,
// every leaking pair per fold; with -html also <report>.html, a page that
// shows the leaking pairs as thumbnails.  main() only
// parses the command line and calls runFoldReport().
#ifndef TOBRIK_APPS_FOLDREPORT_FOLDREPORT_H_
#define TOBRIK_APPS_FOLDREPORT_FOLDREPORT_H_

#include <cstdint>
#include <string>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "common/duplicateSearchLimits.h"
#include "foldReport/sceneNumbers.h"

namespace tobrik {

struct FoldReportSettings {
  std::string imageSeq;    // read
  std::string foldLabels;  // read
  std::string report;      // <report>.png and <report>.json are written
  int width = 1200;        // -width W: columns of the map's plot area
  ImageOrder order = ImageOrder::kSequence;  // -order sequence|scene
  bool perImage = false;                     // -perImage: also <report>.csv
  bool duplicates = false;      // -duplicates: search exact and near duplicates
  int hamming = 4;              // -hamming D: bits apart for near duplicates
  bool anyOrientation = false;  // -anyOrientation: also turned, mirrored
  unsigned threads = 0;         // -threads T; 0: the CPUs given (cpusGiven())
  int maxMegapixels = 100;      // -maxPixels M: larger images are not decoded
  // -fingerprints <file>[,<file>...]: fingerprints made by fingerprintImages
  std::string fingerprints;
  bool html = false;    // -html: also <report>.html, the leak page
  int htmlPairs = 200;  // -htmlPairs N: pairs per fold on the page
  // -keptLeaks <csv>: makeFoldLabels' kept leaks, marked on the page
  std::string keptLeaks;
};

// The most pairs per fold -htmlPairs accepts.
constexpr int kMaxHtmlPairs = 100000;

// The widest plot area -width accepts.
constexpr int kMaxMapWidth = 20000;
// The most pixels a map may have (about 300 MB as an image in memory).
constexpr int64_t kMaxMapPixels = 100000000;
// The largest -maxPixels value, in millions of pixels.
constexpr int kMaxMegapixels = 100000;

// Returns the tool's command line, bound to `settings`.
ToolCommandLine foldReportCommandLine(FoldReportSettings& settings);

// Fills `settings` from the arguments (argv[0] is the program name).  Returns
// false when they do not fit (see parseToolCommandLine()): an unknown option,
// an -order other than "sequence" or "scene", a -width, -hamming, -threads
// or -maxPixels that is not a whole number in its range (1 to kMaxMapWidth,
// 0 to kMaxHamming, 1 to kMaxThreads, 1 to kMaxMegapixels), -hamming,
// -threads or -maxPixels without -duplicates, -h or --help, or not exactly
// three positional arguments; -fingerprints or -html without -duplicates,
// -htmlPairs without -html or not a whole number from 0 to kMaxHtmlPairs,
// -keptLeaks without -html.
bool parseFoldReportArgs(int argc, const char* const* argv,
                         FoldReportSettings& settings);

// Returns the name the report's files begin with: `report` without a
// trailing ".png" or ".json", so that "r.png" makes r.png and r.json.
std::string reportBaseName(const std::string& report);

// Runs the whole job, writing the table to `out`.  Returns 0 after a run, 1
// after an error logged through tbkLogger: a report name whose last part is
// empty, "." or ".." (once a trailing ".png" or ".json" is taken off), a
// report file that is one of the
// inputs (both checked before anything is read), a fold label file or image
// sequence that cannot be read, a fold count that is negative or above
// 100000, a map of more than kMaxMapPixels pixels, fingerprint files that
// cannot be used (see readFingerprintFiles()), or an output file that cannot
// be written.  The files are written whole or not at all, and none
// replaces an earlier one until all are written.
int runFoldReport(const FoldReportSettings& settings, ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_FOLDREPORT_H_
