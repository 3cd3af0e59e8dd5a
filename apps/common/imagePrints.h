// The fingerprints of every image of a sequence, for the tools that search
// duplicates: taken from fingerprint files (fingerprintFile.h) where those
// hold a current entry, decoded otherwise, with the progress of the decoding
// on standard error.  Call from one thread at a time (the decoding itself
// runs on the threads asked for).
#ifndef TOBRIK_APPS_COMMON_IMAGEPRINTS_H_
#define TOBRIK_APPS_COMMON_IMAGEPRINTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "commandLine.h"
#include "imageFingerprint.h"
#include "status.h"
#include "tbkImageSequence.h"

namespace tobrik {

// Returns the paths of a comma-separated list ("a.csv,b.csv"); empty parts
// are left out.
std::vector<std::string> splitFileList(const std::string& list);

// The option "-fingerprints <files>" of the tools that search duplicates
// (it needs -duplicates): the list, as given, goes into `target`.
OptionSpec fingerprintsOption(std::string& target);

// Fills `prints` (by index) with the fingerprints of `input`'s images: from
// the fingerprint files `files`, and by decoding on `threads` threads (images
// declaring more than `maxPixels` pixels are not decoded) those that the
// files hold no current entry for, all of them when `files` is empty.  When
// files are given and some images are decoded, says how many in one line on
// standard error.  Returns success, or why the files cannot be used (see
// readFingerprintFiles()).
Status sequenceFingerprints(const tbkImageSequence& input,
                            const std::vector<std::string>& files,
                            unsigned threads, int64_t maxPixels,
                            std::vector<ImageFingerprint>& prints);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_IMAGEPRINTS_H_
