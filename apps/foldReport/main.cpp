#include <cstdio>
#include <iostream>

#include "commandLine.h"
#include "consoleOut.h"
#include "foldReport.h"

int main(int argc, char** argv) {
  FoldReportSettings settings;
  if (!parseFoldReportArgs(argc, argv, settings)) {
    printFoldReportUsage(std::cerr);
    return -1;
  }
  return runTool([&] {
    ConsoleOut out(stdout);
    return runFoldReport(settings, out);
  });
}
