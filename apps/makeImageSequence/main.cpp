/*
 * Fills the settings from the arguments, then runs the job with them.
 */
#include "common/commandLine.h"
#include "common/runTool.h"
#include "makeImageSequence/makeImageSequence.h"

int main(int argc, char** argv) {
  tobrik::MakeImageSequenceSettings settings;
  // Tests whether a status exists, not its value, so 0 also ends here.
  if (auto status = tobrik::answerCommandLine(
          argc, argv, tobrik::makeImageSequenceCommandLine(settings))) {
    return *status;
  }
  return tobrik::runTool(
      [&] { return tobrik::runMakeImageSequence(settings); });
}
