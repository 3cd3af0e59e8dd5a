#include <cstdio>
#include <iostream>

#include "commandLine.h"
#include "consoleOut.h"
#include "makeFoldLabels.h"

int main(int argc, char** argv) {
  MakeFoldLabelsSettings settings;
  if (!parseMakeFoldLabelsArgs(argc, argv, settings)) {
    printMakeFoldLabelsUsage(std::cerr);
    return -1;
  }
  return runTool([&] {
    ConsoleOut out(stdout);
    return runMakeFoldLabels(settings, out);
  });
}
