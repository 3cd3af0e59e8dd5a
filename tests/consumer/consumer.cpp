// Uses every part of the library through its installed include paths: the
// logger, the sequence file, and image access (which must bring OpenCV's
// codecs along).
#include <tobrik/tbkImageSequence.h>
#include <tobrik/tbkLogger.h>
#include <tobrik/tobrikVersion.h>

#include <cstdio>

int main(int argc, char** argv) {
  tbkLogger::initialize(nullptr, false, TBK_LOG_WARNING);
  tbkImageSequence sequence;
  sequence.scanDirectory(argc > 1 ? argv[1] : ".", ".png");
  const tbkImageSequence& shared = sequence;
  const cv::Mat copy = shared.readImage(0);
  const cv::Mat* image = sequence.size() > 0 ? sequence.fetchImage(0) : nullptr;
  std::printf("TOBRIK %s: %zu names, first image %s\n", TOBRIK_VERSION,
              sequence.size(), image != nullptr ? "decoded" : "not decoded");
  return image != nullptr && copy.size() == image->size() &&
                 sequence.loadFromString("<ImageSequence/>")
             ? 0
             : 1;
}
