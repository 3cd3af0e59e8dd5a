// Image fingerprints for finding the same picture under two names.
//
// Each decoded image gets two 64-bit fingerprints: an exact one over its
// size, type and pixel bytes (xxHash), equal for equal pixels, and a
// difference hash that survives resizing, recompression and small changes
// of brightness: the image in grey, resized to 9x8 (cv::resize, INTER_AREA),
// one bit per pair of horizontal neighbours, set where the right one is
// brighter.  Near duplicates are images whose difference hashes differ in
// few bits (see nearPairs.h).  An image is blank when every pixel, all its
// channels as decoded, equals the first (a black frame, or an icon whose
// picture lies only in the alpha channel that the colour decode drops):
// such images are alike without being copies of each other.
//
// Thread safety: the functions keep no state; any thread may call them, also
// several at once on one sequence (ImageFingerprint is a plain value).
#ifndef TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_
#define TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "tbkImageSequence.h"

struct ImageFingerprint {
  uint64_t exact = 0;       // over size, type and pixels
  uint64_t difference = 0;  // bit r*8+c: pixel (r, c+1) > pixel (r, c)
  bool decoded = false;     // false: the image could not be decoded
  std::string problem;      // why not, when not decoded
  bool blank = false;       // every pixel has one value (see isBlank())
};

// The most pixels an image may declare and still be decoded, by default.
constexpr int64_t kDefaultMaxPixels = 100000000;

// Returns the exact fingerprint of `image`: equal for images of equal size,
// type and pixels, whatever their stride.
uint64_t pixelHash(const cv::Mat& image);

// Returns the difference hash of `image` (1, 3 or 4 channels, 8 bits; BGR
// order for colour).  An empty image gives 0.
uint64_t differenceHash(const cv::Mat& image);

// Returns whether every pixel of `image` equals its first pixel in all
// channels (a frame of one colour); false for an empty image.
bool isBlank(const cv::Mat& image);

// Decodes every image of `input` through readImage() on `threads` threads,
// which share `input` (each holds the one image it works on), and returns
// the fingerprints by index.  `done`, when given, counts
// the images finished, for a progress display on another thread.  An image
// that cannot be decoded, is no regular file or declares more than
// `maxPixels` pixels gets decoded == false and the reason; nothing stops the
// pass.
std::vector<ImageFingerprint> fingerprintSequence(
    const tbkImageSequence& input, unsigned threads,
    std::atomic<size_t>* done = nullptr, int64_t maxPixels = kDefaultMaxPixels);

// The same for the images `indices` of `input` only: returns their
// fingerprints in the order of `indices`.
std::vector<ImageFingerprint> fingerprintImages(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, std::atomic<size_t>* done = nullptr,
    int64_t maxPixels = kDefaultMaxPixels);

#endif  // TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_
