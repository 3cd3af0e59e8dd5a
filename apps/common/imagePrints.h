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

#include "base/status.h"
#include "common/commandLine.h"
#include "duplicates/imageFingerprint.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Returns the paths of a comma-separated list ("a.csv,b.csv"); empty parts
// are left out.
std::vector<std::string> splitFileList(const std::string& list);

// Makes OpenCV, for the rest of the process, print nothing and start no
// threads of its own: the image decoding runs on the threads a run asks
// for, and an image whose memory cannot be had is refused alone; and makes
// the allocator keep the large blocks of one image's decode for the next.
// Call before the first decode; never fails.
void prepareForDecoding();

// Sets `paths` to the fingerprint files that a -fingerprints value names:
// "@<file>", a file naming one per line (empty lines and a CR before the LF
// left out, so that a name may hold a comma); or a comma-separated list whose
// items are files or directories, a directory standing for the "*.csv" files
// in it (hidden ones left out) in name order, numbers by value ("p2.csv"
// before "p10.csv").  Returns success, or the failure: a list file or
// directory that cannot be read (the system's reason), or one that names no
// file.
Status fingerprintFileList(const std::string& given,
                           std::vector<std::string>& paths);

// Adds to `inputs` every file that the -fingerprints value `given` has the
// run read (none for an empty value): the list file of "@<file>" and the
// fingerprint files, for the check that no output is one of them.  Returns
// success, or fingerprintFileList()'s failure.
Status appendFingerprintInputs(const std::string& given,
                               std::vector<std::string>& inputs);

// The option "-fingerprints <files>" of the tools that search duplicates
// (it needs -duplicates): the list, as given, goes into `target`.
OptionSpec fingerprintsOption(std::string& target);

// Fills `prints` (by index) with the fingerprints of `input`'s images: from
// the fingerprint files that the -fingerprints value `given` names (see
// fingerprintFileList()), and by decoding on `threads` threads (images
// declaring more than `maxPixels` pixels are not decoded) those that the
// files hold no current entry for, all of them when `given` is empty.  When
// files are given and some images are decoded, says how many in one line on
// standard error; after the decoding, what the image codecs said in one
// warning (codecMessagesLine()).  Returns success, or why the files cannot
// be listed or used (see fingerprintFileList() and readFingerprintFiles();
// with `anyOrientation`, also a file made without it), or that no image could
// be decoded (see someDecoded()).
// With `anyOrientation` every decoded print has its oriented hashes.
Status sequenceFingerprints(const tbkImageSequence& input,
                            const std::string& given, unsigned threads,
                            int64_t maxPixels, bool anyOrientation,
                            std::vector<ImageFingerprint>& prints);

// The option "-anyOrientation" of the tools that search duplicates (it
// needs -duplicates), setting `target`.
OptionSpec anyOrientationOption(bool& target);

// The most images the codec line names.
constexpr size_t kCodecMessagesNamed = 5;

// Returns the line that sums up what the image codecs said while `prints`
// were decoded (prints[k] of image `indices[k]` of `input`, or of image k
// when `indices` is null): how many images they spoke of and the first
// kCodecMessagesNamed with their messages, "; ..." after; the empty text
// when they said nothing.
std::string codecMessagesLine(const tbkImageSequence& input,
                              const std::vector<ImageFingerprint>& prints,
                              const std::vector<size_t>* indices = nullptr);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_IMAGEPRINTS_H_
