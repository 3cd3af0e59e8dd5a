// crossSplit: prepares a cross-validation experiment on an image sequence.
//
// From an image sequence file and a fold label file it writes, for every fold
// k, <outputFolder>/<foldName><k>/ with a training and a test image sequence
// file.  main() only parses the command line and calls runCrossSplit().
#ifndef TOBRIK_APPS_CROSSSPLIT_CROSSSPLIT_H_
#define TOBRIK_APPS_CROSSSPLIT_CROSSSPLIT_H_

#include <ostream>

#include "base/consoleOut.h"
#include "crossSplit/crossSplitSettings.h"
#include "folds/foldLabels.h"  // kMaxFoldCount, the most folds a run makes

namespace tobrik {

// Fills `settings` from the arguments (argv[0] is the program name).  Options
// count only in front of the last three arguments; a value option takes the
// next argument whatever it holds; unknown arguments are skipped; a repeated
// option overwrites.  Returns false when exactly three positional arguments do
// not remain.
bool parseCommandLine(int argc, const char* const* argv,
                      CrossSplitSettings& settings);

// Writes the usage text (nine lines) to `err`.
void printUsage(std::ostream& err);
// Writes the usage text to standard error.
void printUsage();

// Runs the whole job, writing progress to `out`.  Returns 0 after a run, 1
// after an error (logged through tbkLogger): a fold label file or image
// sequence that cannot be read, a fold count that is negative or above
// kMaxFoldCount, an empty output folder, fold files that would overwrite each
// other or an input (checked before the image sequence is read), or a fold
// directory or file that cannot be made.  The fold files are
// written all or none: until all are written, none replaces what was there.
// A failing standard output stops the progress lines, never the run.
int runCrossSplit(const CrossSplitSettings& settings, ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_APPS_CROSSSPLIT_CROSSSPLIT_H_
