#include "commandLine.h"
#include "makeImageSequence.h"
#include "runTool.h"

int main(int argc, char** argv) {
  MakeImageSequenceSettings settings;
  if (auto status = answerCommandLine(argc, argv,
                                      makeImageSequenceCommandLine(settings))) {
    return *status;
  }
  return runTool([&] { return runMakeImageSequence(settings); });
}
