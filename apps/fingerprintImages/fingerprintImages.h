// fingerprintImages: decodes the images of a sequence once and writes their
// fingerprints to a file, which foldReport -duplicates and makeFoldLabels
// -duplicates take with -fingerprints instead of decoding again.
//
//   fingerprintImages [-threads T] [-part K/N] <imageSeq> <fingerprints>
//
// With -part K/N only the images i with i % N == K - 1 are decoded, so that
// N machines can share the work; the N files together stand for the whole
// (fingerprintFile.h has the format).  main() only parses the command line
// and calls runFingerprintImages().
#ifndef TOBRIK_APPS_FINGERPRINTIMAGES_FINGERPRINTIMAGES_H_
#define TOBRIK_APPS_FINGERPRINTIMAGES_FINGERPRINTIMAGES_H_

#include <functional>
#include <string>

#include "base/consoleOut.h"
#include "common/commandLine.h"
#include "duplicates/fingerprintFile.h"

namespace tobrik {

struct FingerprintImagesSettings {
  std::string imageSeq;         // read
  std::string fingerprints;     // written
  unsigned threads = 0;         // -threads T; 0: the CPUs given (cpusGiven())
  FingerprintPart part;         // -part K/N
  bool anyOrientation = false;  // -anyOrientation: oriented hashes too
};

// Returns the tool's command line, bound to `settings`.
ToolCommandLine fingerprintImagesCommandLine(
    FingerprintImagesSettings& settings);

// Reads "K/N" (1 <= K <= N <= kMaxParts) into `part`; returns false, leaving
// it as it was, for anything else.
bool parsePart(const char* text, FingerprintPart& part);

// For tests: `hook` is called after each pass of decoding, before the files
// are looked at again (empty: none).
void setAfterDecodeHookForTesting(std::function<void()> hook);

// Runs the whole job.  Returns 0 after a run (images that cannot be decoded
// are entries with the reason, and a warning), 1 after an error logged
// through tbkLogger, with nothing written: a fingerprint file that is the
// image sequence, an image sequence that cannot be read, images of which
// none could be decoded in a run of all parts (see someDecoded()), or a file
// that cannot be written.  An image whose file kept changing while it was
// decoded is written with a stamp that matches no file (see
// decodeSteadyFiles() in the .cpp), and a warning.
int runFingerprintImages(const FingerprintImagesSettings& settings,
                         ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FINGERPRINTIMAGES_FINGERPRINTIMAGES_H_
