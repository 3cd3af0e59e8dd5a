// makeFoldLabels: writes the fold label file for an image sequence, so that
// every image is test data in exactly one fold and all images of a scene
// share their fold.
//
//   makeFoldLabels [OPTIONS] <imageSeq> <foldLabels>
//
// The folds are made by the library (sceneFolds.h: scene keys, grouped,
// stratified or leave-one-out folds); with -duplicates every image is
// decoded (or its fingerprint taken from fingerprint files) and scenes whose
// images are exact or near duplicates of each other are joined into one
// group first (duplicateGroups.h), near pairs only while the group stays
// within a size limit; the groups go to folds as scenes do, stratified with
// -stratifyKey.  The tool reads the sequence, writes the
// label file and puts the fold table.
#ifndef TOBRIK_APPS_MAKEFOLDLABELS_MAKEFOLDLABELS_H_
#define TOBRIK_APPS_MAKEFOLDLABELS_MAKEFOLDLABELS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/consoleOut.h"
#include "common/commandLine.h"

namespace tobrik {

struct MakeFoldLabelsSettings {
  std::string imageSeq;                 // read
  std::string foldLabels;               // written
  int folds = 5;                        // -folds K
  std::optional<uint64_t> seed;         // -seed S: shuffle before balancing
  bool leaveOneOut = false;             // -leaveOneOut: a fold per scene
  std::optional<std::string> sceneKey;  // -sceneKey <regex>
  // -stratifyKey <regex>: the class key; stratified folds
  std::optional<std::string> stratifyKey;
  // -duplicates: scenes with exact or near duplicate images share a fold
  bool duplicates = false;
  int hamming = 4;              // -hamming D: bits apart for near duplicates
  bool anyOrientation = false;  // -anyOrientation: also turned, mirrored
  unsigned threads = 0;         // -threads T; 0: the CPUs given (cpusGiven())
  std::string fingerprints;     // -fingerprints <file>[,<file>...]
  // -maxGroupShare F: the most of all images a group may hold through near
  // pairs (above 0, at most 1); none: defaultMaxGroupShare() of the folds
  std::optional<double> maxGroupShare;
  std::string keptLeaks;  // -keptLeaks <csv>: the pairs left between groups
};

// Returns the tool's command line, bound to `settings`.
ToolCommandLine makeFoldLabelsCommandLine(MakeFoldLabelsSettings& settings);

// Fills `settings` from the arguments (argv[0] is the program name).  Returns
// false when they do not fit (see parseToolCommandLine()): an unknown option,
// a -folds below 2 or a -seed that is not an unsigned 64-bit number,
// -stratifyKey or -duplicates with -leaveOneOut, -hamming (0 to
// kMaxHamming), -threads (1 to kMaxThreads), -fingerprints, -maxGroupShare
// (above 0, at most 1) or -keptLeaks without -duplicates, -h or --help, or not
// exactly two positional arguments.
bool parseMakeFoldLabelsArgs(int argc, const char* const* argv,
                             MakeFoldLabelsSettings& settings);

// Runs the whole job, writing the fold table to `out`.  Returns 0 after a
// run, 1 after an error logged through tbkLogger (nothing is written then):
// a fold label file that is the image sequence (checked before anything is
// read), an image sequence that is missing, not accepted or empty, an invalid
// -sceneKey, a name it does not match or one of whose groups takes no part
// in the match, fewer than 2 folds, more than kMaxFoldCount (what crossSplit
// and foldReport read), fewer scenes than folds, a -stratifyKey that is
// invalid or does not match a name (or a group of it takes no part), more
// images or classes x folds than stratifyScenes() takes, fingerprint files
// that cannot be used (readFingerprintFiles()), fewer groups than folds once
// -duplicates joined scenes, a -keptLeaks file that is the label file or an
// input, or a file that cannot be written (the label file and the -keptLeaks
// file are put in place together).  A table that cannot be written to `out`
// is a warning after the run, as in the other tools.
int runMakeFoldLabels(const MakeFoldLabelsSettings& settings, ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_APPS_MAKEFOLDLABELS_MAKEFOLDLABELS_H_
