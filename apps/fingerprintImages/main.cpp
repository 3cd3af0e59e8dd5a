/*
 * Fills one settings object from the arguments, then hands it to the job.
 */
#include <cstdio>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "common/runTool.h"
#include "fingerprintImages/fingerprintImages.h"

int main(int argc, char** argv) {
  tobrik::FingerprintImagesSettings settings;
  // A status returned here becomes the exit code, and no job starts.
  if (auto status = tobrik::answerCommandLine(
          argc, argv, tobrik::fingerprintImagesCommandLine(settings))) {
    return *status;
  }
  return tobrik::runTool([&] {
    tobrik::ConsoleOut out(stdout);
    return tobrik::runFingerprintImages(settings, out);
  });
}
