/*
 * Parses the command line into the settings and runs the tool on them, unless parsing already
 * yields an exit status to return.
 */
#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "makeFoldLabels.h"
#include "runTool.h"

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
