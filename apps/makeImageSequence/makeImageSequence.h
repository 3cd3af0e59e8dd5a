// makeImageSequence: writes the image sequence file that lists the image
// files of a directory tree, the first step from frames on disk to folds.
//
//   makeImageSequence [OPTIONS] <imageDir> <imageSeq>
//
// main() parses the command line into MakeImageSequenceSettings and calls
// runMakeImageSequence().
#ifndef TOBRIK_APPS_MAKEIMAGESEQUENCE_MAKEIMAGESEQUENCE_H_
#define TOBRIK_APPS_MAKEIMAGESEQUENCE_MAKEIMAGESEQUENCE_H_

#include <optional>
#include <string>
#include <vector>

#include "common/commandLine.h"

namespace tobrik {

struct MakeImageSequenceSettings {
  std::string imageDir;  // walked for image files
  std::string imageSeq;  // the file written
  bool flat = false;     // -flat: imageDir itself only
  // -ext: extensions taken (lower case, no dot); empty: the default list.
  std::vector<std::string> extensions;
  std::optional<std::string> globalPath;  // -globalPath: "dir" written
  // -absolute: "dir" is imageDir made absolute (against the current
  // folder), so that the file reads the same from any folder.
  bool absolute = false;
  // -exclude: an RE2 expression; images whose name it matches anywhere are
  // left out.
  std::optional<std::string> exclude;
};

// The status of a run that wrote the file without the directories it could
// not read.
constexpr int kIncompleteListing = 2;

// Returns the tool's command line, bound to `settings`.
ToolCommandLine makeImageSequenceCommandLine(
    MakeImageSequenceSettings& settings);

// Fills `settings` from the arguments (argv[0] is the program name).  Returns
// false when they do not fit (see parseToolCommandLine()): an unknown option,
// an empty -ext list, an extension in it that is empty or can never match
// (holding "." or "/", or longer than a file name leaves room for), -h or
// --help, or not exactly two positional arguments after the options.
bool parseMakeImageSequenceArgs(int argc, const char* const* argv,
                                MakeImageSequenceSettings& settings);

// Runs the whole job.  Returns 0 after a run; kIncompleteListing after a run
// that left out directories it could not open or read to their end (each
// named in a warning); 1 after an error logged through tbkLogger, with the
// file as it was: an -exclude expression RE2 cannot compile, imageDir
// missing, not a directory or unreadable, no image found (or all of them
// excluded), the file that is one of the images listed, or the file that
// cannot be written.  The summary and the warnings go to standard error.
int runMakeImageSequence(const MakeImageSequenceSettings& settings);

}  // namespace tobrik

#endif  // TOBRIK_APPS_MAKEIMAGESEQUENCE_MAKEIMAGESEQUENCE_H_
