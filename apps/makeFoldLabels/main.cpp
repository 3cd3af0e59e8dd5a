/*
 * Binds the settings to the command line, returns early when answerCommandLine() gives a status,
 * and otherwise runs the job on stdout within runTool().
 */
#include <cstdio>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "common/runTool.h"
#include "makeFoldLabels/makeFoldLabels.h"

int main(int argc, char** argv) {
  tobrik::MakeFoldLabelsSettings settings;
  if (auto status = tobrik::answerCommandLine(
          argc, argv, tobrik::makeFoldLabelsCommandLine(settings))) {
    return *status;
  }
  return tobrik::runTool([&] {
    tobrik::ConsoleOut out(stdout);
    return tobrik::runMakeFoldLabels(settings, out);
  });
}
