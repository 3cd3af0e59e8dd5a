#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "crossSplit.h"
#include "runTool.h"

int main(int argc, char** argv) {
  CrossSplitSettings settings;
  if (!parseCommandLine(argc, argv, settings)) {
    printUsage();
    return -1;
  }
  raiseOpenFileLimit();
  return runTool([&] {
    ConsoleOut out(stdout);
    return runCrossSplit(settings, out);
  });
}
