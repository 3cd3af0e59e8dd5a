/*
 * Lets the command line answer first and exits with its status if there is one; otherwise runs the
 * report inside runTool(), writing to stdout.
 */
#include <cstdio>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "common/runTool.h"
#include "foldReport/foldReport.h"

int main(int argc, char** argv) {
  tobrik::FoldReportSettings settings;
  if (auto status = tobrik::answerCommandLine(
          argc, argv, tobrik::foldReportCommandLine(settings))) {
    return *status;
  }
  return tobrik::runTool([&] {
    tobrik::ConsoleOut out(stdout);
    return tobrik::runFoldReport(settings, out);
  });
}
