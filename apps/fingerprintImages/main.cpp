#include <cstdio>

#include "commandLine.h"
#include "consoleOut.h"
#include "fingerprintImages.h"
#include "runTool.h"

int main(int argc, char** argv) {
  FingerprintImagesSettings settings;
  if (auto status = answerCommandLine(argc, argv,
                                      fingerprintImagesCommandLine(settings))) {
    return *status;
  }
  return runTool([&] {
    ConsoleOut out(stdout);
    return runFingerprintImages(settings, out);
  });
}
