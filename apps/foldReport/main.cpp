#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "foldReport.h"
#include "runTool.h"

int main(int argc, char** argv) {
  FoldReportSettings settings;
  if (auto status =
          answerCommandLine(argc, argv, foldReportCommandLine(settings))) {
    return *status;
  }
  return runTool([&] {
    ConsoleOut out(stdout);
    return runFoldReport(settings, out);
  });
}
