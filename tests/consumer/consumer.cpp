// Uses every part of the installed library: the logger, the sequence file,
// and image access (which must bring OpenCV's codecs along).
#include <cstdio>

#include "tbkImageSequence.h"
#include "tbkLogger.h"

int main(int argc, char** argv) {
  tbkLogger::initialize(nullptr, false, TBK_LOG_WARNING);
  tbkImageSequence sequence;
  sequence.scanDirectory(argc > 1 ? argv[1] : ".", ".png");
  const cv::Mat* image = sequence.size() > 0 ? sequence.fetchImage(0) : nullptr;
  std::printf("%zu names, first image %s\n", sequence.size(),
              image != nullptr ? "decoded" : "not decoded");
  return sequence.loadFromString("<ImageSequence/>") ? 0 : 1;
}
