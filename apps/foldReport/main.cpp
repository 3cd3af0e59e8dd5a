/*
 * Fills the settings from the command line, returns early when that already yields an exit status,
 * and otherwise runs the report against standard output.
 */
#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "foldReport.h"
#include "runTool.h"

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
