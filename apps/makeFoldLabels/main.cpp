#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "makeFoldLabels.h"
#include "runTool.h"

int main(int argc, char** argv) {
  MakeFoldLabelsSettings settings;
  if (auto status =
          answerCommandLine(argc, argv, makeFoldLabelsCommandLine(settings))) {
    return *status;
  }
  return runTool([&] {
    ConsoleOut out(stdout);
    return runMakeFoldLabels(settings, out);
  });
}
