#include <iostream>

#include "commandLine.h"
#include "makeImageSequence.h"

int main(int argc, char** argv) {
  MakeImageSequenceSettings settings;
  if (!parseMakeImageSequenceArgs(argc, argv, settings)) {
    printMakeImageSequenceUsage(std::cerr);
    return -1;
  }
  return runTool([&] { return runMakeImageSequence(settings); });
}
