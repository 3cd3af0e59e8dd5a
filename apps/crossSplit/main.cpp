/*
 * Refuses a bad command line with the usage text and -1 before any run starts; otherwise the exit
 * code is runTool()'s.
 */
#include <cstdio>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "common/runTool.h"
#include "crossSplit/crossSplit.h"

int main(int argc, char** argv) {
  tobrik::CrossSplitSettings settings;
  if (!tobrik::parseCommandLine(argc, argv, settings)) {
    tobrik::printUsage();
    return -1;
  }
  tobrik::raiseOpenFileLimit();
  return tobrik::runTool([&] {
    tobrik::ConsoleOut out(stdout);
    return tobrik::runCrossSplit(settings, out);
  });
}
