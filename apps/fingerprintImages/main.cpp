/*
 * Lets answerCommandLine() fill the settings; a status from it ends the program at once, otherwise
 * the job runs inside runTool().
 */
#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "fingerprintImages.h"
#include "runTool.h"

int main(int argc, char** argv) {
  tobrik::FingerprintImagesSettings settings;
  if (auto status = tobrik::answerCommandLine(
          argc, argv, tobrik::fingerprintImagesCommandLine(settings))) {
    return *status;
  }
  return tobrik::runTool([&] {
    tobrik::ConsoleOut out(stdout);
    return tobrik::runFingerprintImages(settings, out);
  });
}
