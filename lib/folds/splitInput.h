// The two inputs of every tool that reads a split: an image sequence file and
// its fold label file, read, judged and reported on the one way.
//
// loadSplitInput() reads the label file first (it is small, and most
// mistakes show there), judges its fold count, lets the tool check what it
// must before the sequence is read (the sequence can be far larger), then
// reads the sequence.  Every error it returns is the line a tool logs.
// Thread safety: loadSplitInput() keeps no state; threads may each load
// their own input at once (the logger takes the reader's warnings).
#ifndef TOBRIK_FOLDS_SPLITINPUT_H_
#define TOBRIK_FOLDS_SPLITINPUT_H_

#include <functional>
#include <string>

#include "folds/foldLabels.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

struct SplitInput {
  Split split;
  tbkImageSequence images;
};

// Where loading stopped.
enum class SplitInputStop {
  kNone,       // both inputs were read and accepted
  kLabels,     // the label file could not be read or was refused
  kFoldCount,  // its fold count is negative or above kMaxFoldCount
  kChecks,     // the tool's own checks before the sequence refused it
  kImages,     // the image sequence could not be read
};

struct SplitInputResult {
  SplitInputStop stop = SplitInputStop::kNone;
  FoldLabelRead labels;  // what reading the label file gave
  Status status;         // the line to log when something stopped
  bool ok() const { return stop == SplitInputStop::kNone; }
};

// What a tool does between the steps; both may be empty.
struct SplitInputSteps {
  // Called once the label file is read, accepted or not, before the fold
  // count is judged.
  std::function<void(const FoldLabelRead& read)> labelsRead;
  // Called once the split is accepted, before the sequence is read; a
  // failure stops loading with it as the error.
  std::function<Status(const Split& split)> beforeImages;
  // Whether a sequence that is not accepted is also warned about, as
  // tbkImageSequence::load() does ("image sequence <path> is empty"), before
  // the error line names the reason; crossSplit has always said both.
  bool warnUnreadSequence = false;
};

// Returns success for a fold count the tools can make folds of, else
// "fold count <n> is negative" or "fold count <n> is more than the <max>
// folds crossSplit can make".
Status checkFoldCount(int folds);

// Reads the fold label file `labelsPath` and the image sequence `imagesPath`
// into `input`.  Returns where it stopped and the error line: for the label
// file, what readFoldLabels() says; for the fold count and the sequence,
// `refusal` (what the tool does not make, as "no report made"), ": " and the
// problem, such as "cannot read image sequence <path>: <reason>".  Logs nothing
// itself but, with steps.warnUnreadSequence, load()'s warning.
SplitInputResult loadSplitInput(const std::string& imagesPath,
                                const std::string& labelsPath,
                                const std::string& refusal, SplitInput& input,
                                const SplitInputSteps& steps = {});

}  // namespace tobrik

#endif  // TOBRIK_FOLDS_SPLITINPUT_H_
