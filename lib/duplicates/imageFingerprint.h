// Image fingerprints for finding the same picture under two names.
//
// Each decoded image gets two 64-bit fingerprints: an exact one over its
// size, type and pixel bytes, every channel as decoded, transparency
// included (xxHash), equal for equal pixels, and a difference hash that
// survives resizing, recompression and small changes of brightness: the
// image in grey (see hashGrey()), resized to 9x8 (cv::resize, INTER_AREA),
// one bit per pair of horizontal neighbours, set where the right one is
// brighter.  Near duplicates are images whose difference hashes differ in
// few bits (see nearPairs.h).  An image is blank when every pixel, all its
// channels as decoded (alpha too), equals the first (a black frame, a fully
// transparent icon): such images are alike without being copies of each
// other.  Images are decoded with their transparency (BGRA) where they
// carry any; one whose alpha is 255 everywhere is taken as its three colour
// channels, so an opaque image has the pixels and hashes it has without.
//
// The difference hash of a JPEG large enough is taken from a decode at 1/2,
// 1/4 or 1/8 of its size (tbkImageSequence::readPreview(), the smaller side
// kept at kPreviewSide pixels or more), in grey from the decoder: most of
// the decoding is skipped, and the hash moves by a bit or so against one
// from the full image.  Such an image gets its exact fingerprint only when
// it may have another's pixels (see completeExactPrints()): images of equal
// pixels have equal sizes and difference hashes a bit or two apart, so the
// full decode is paid for the few that have a partner of their size that
// close, not for all.  Every other image is decoded whole once and gets
// both fingerprints from that.
//
// Thread safety: the functions keep no state; any thread may call them, also
// several at once on one sequence (ImageFingerprint is a plain value).
#ifndef TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_
#define TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "status.h"
#include "tbkImageSequence.h"

namespace tobrik {

// The eight orientations of the square, as what makes one picture from
// another: mirrored left-right first (codes 4 to 7), then turned clockwise
// by code % 4 quarter turns.  "mirrored top-bottom" is mirrored and turned
// 180 degrees.
enum class Orientation : uint8_t {
  kAsIs = 0,
  kTurned90,
  kTurned180,
  kTurned270,
  kMirrored,
  kMirroredTurned90,
  kMirroredTurned180,
  kMirroredTurned270,
};
constexpr int kOrientations = 8;

// Returns the orientation's name: "as is", "turned 90", "turned 180",
// "turned 270", "mirrored", "mirrored turned 90", "mirrored top-bottom",
// "mirrored turned 270".
std::string orientationName(Orientation o);

// Returns the orientation that undoes `o`.
Orientation inverseOf(Orientation o);

// The difference hashes of a picture in each orientation, by code.
using OrientedHashes = std::array<uint64_t, kOrientations>;

struct ImageFingerprint {
  uint64_t exact = 0;       // over size, type and pixels (see exactKnown)
  uint64_t difference = 0;  // bit r*8+c: pixel (r, c+1) > pixel (r, c)
  bool decoded = false;     // false: the image could not be decoded
  std::string problem;      // why not, when not decoded
  bool blank = false;       // every pixel has one value (see isBlank())
  // false: `exact` is not made yet (a JPEG decoded reduced only); after
  // completeExactPrints() every decoded image has one.
  bool exactKnown = false;
  int64_t width = 0;   // the full image's size (its header's for a reduced
  int64_t height = 0;  // decode, which may be the decoded one turned)
  // What the image codec said while decoding it, decoded or not ("libjpeg
  // warning: ...", "; " between, each once); empty when it said nothing.
  // Not kept in fingerprint files.
  std::string warnings{};
  // The difference hashes of the picture in orientations 1 to 7 (entry
  // code - 1), when orientedKnown: made when asked for (-anyOrientation).
  std::array<uint64_t, kOrientations - 1> oriented{};
  bool orientedKnown = false;
};

// The smallest side, in pixels, of the reduced decode a difference hash is
// taken from.
constexpr int kPreviewSide = 64;

// The most bits apart that the difference hashes of two images with equal
// pixels are taken to lie when one or both come from reduced decodes of the
// same JPEG data: such pairs are decoded whole for their exact fingerprints.
constexpr int kExactCandidateBits = 2;

// The most pixels an image may declare and still be decoded, by default.
constexpr int64_t kDefaultMaxPixels = 100000000;

// Returns the exact fingerprint of `image`: equal for images of equal size,
// type and pixels, whatever their stride.
uint64_t pixelHash(const cv::Mat& image);

// The grey that transparent pixels are composited over for the difference
// hash: mid grey, so that a dark shape and a light one on a transparent
// background both show.
constexpr unsigned kHashBackground = 128;

// Returns the grey picture the difference hash is made from: `image` (1, 3
// or 4 channels, 8 bits, BGR(A) order) as cv::cvtColor makes it grey, and
// for four channels each grey g with alpha a composited over
// kHashBackground in whole numbers, (g * a + 128 * (255 - a) + 127) / 255.
cv::Mat hashGrey(const cv::Mat& image);

// Returns `image` without its alpha channel when it has four channels and
// every alpha is 255; else `image` itself.
cv::Mat opaqueAsColour(cv::Mat image);

// Returns hashGrey(`image`) resized to `size` with INTER_AREA: the grid a
// difference hash is read from (9 x 8; 8 x 9 for a quarter turn).
cv::Mat hashGrid(const cv::Mat& image, cv::Size size);

// Returns the difference hash of `image`: the bits of hashGrid(`image`,
// 9 x 8).  An empty image gives 0.
uint64_t differenceHash(const cv::Mat& image);

// Returns the difference hashes that `image` (as the image fetch delivers
// it, rows bottom-up) would have turned or mirrored into each orientation:
// entry 0 is differenceHash(`image`).  All 0 for an empty image.
OrientedHashes orientedHashes(const cv::Mat& image);

// Returns whether every pixel of `image` equals its first pixel in all
// channels (a frame of one colour); false for an empty image.
bool isBlank(const cv::Mat& image);

// Decodes every image of `input` through readPreview() on `threads` threads,
// which share `input` (each holds the one image it works on), and returns
// the fingerprints by index.  `done`, when given, counts
// the images finished, for a progress display on another thread.  An image
// that cannot be decoded, is no regular file or declares more than
// `maxPixels` pixels gets decoded == false and the reason; nothing stops the
// pass.  With `anyOrientation`, each decoded image also gets its oriented
// hashes (orientedHashes()).
std::vector<ImageFingerprint> fingerprintSequence(
    const tbkImageSequence& input, unsigned threads,
    std::atomic<size_t>* done = nullptr, int64_t maxPixels = kDefaultMaxPixels,
    bool anyOrientation = false);

// The same for the images `indices` of `input` only: returns their
// fingerprints in the order of `indices`.
std::vector<ImageFingerprint> fingerprintImages(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, std::atomic<size_t>* done = nullptr,
    int64_t maxPixels = kDefaultMaxPixels, bool anyOrientation = false);

// Returns, ascending, the images of `prints` (all of a sequence's, by index)
// whose exact fingerprint is to be made: decoded, not blank, exactKnown
// false, and with another decoded image of the same size (either way round)
// that is either decoded whole or within kExactCandidateBits bits of it.
// Against a whole decode (a PNG of a JPEG's pixels, say) the distance of the
// difference hashes is left out: the two are taken from different pictures
// of the same pixels, and noise may set their bits apart by more.
std::vector<size_t> exactCandidates(const std::vector<ImageFingerprint>& prints,
                                    unsigned threads);

// Gives every decoded image of `prints` (all of `input`'s, by index) an
// exact fingerprint such that two images share one exactly when their
// pixels are equal, as if every image were decoded whole: the
// `candidates` (exactCandidates() of `prints`) are decoded whole on
// `threads` threads (`done` counts them), every other image
// without one gets a value that no other image has.  Images of equal pixels
// are given one difference hash, the one of the first of them, so that
// they stay one group for the searches.  A candidate that cannot be decoded
// whole after all gets decoded == false and the reason.
void completeExactPrints(const tbkImageSequence& input,
                         std::vector<ImageFingerprint>& prints,
                         const std::vector<size_t>& candidates,
                         unsigned threads, std::atomic<size_t>* done = nullptr,
                         int64_t maxPixels = kDefaultMaxPixels);

// Returns the path an image of `input` is read from (the sequence's
// directory followed by the name), made printable and quoted: what a
// message about an image that cannot be read names.
std::string triedPathText(const tbkImageSequence& input, size_t index);

// Returns, when the directory of `input` is relative (or empty), the text
// "; the sequence's directory "<dir>" is taken relative to the current folder
// "<cwd>"", since a sequence stored with a relative directory and read from
// another folder finds none of its images; the empty text for an absolute
// directory.
std::string directoryOriginText(const tbkImageSequence& input);

// Returns success when `prints` (of the images `indices` of `input`, or of
// image k each when `indices` is null) is empty or holds a decoded image;
// else the failure "none of the N images could be decoded: the first,
// image I, "name", read from "path": reason", with directoryOriginText().
Status someDecoded(const tbkImageSequence& input,
                   const std::vector<ImageFingerprint>& prints,
                   const std::vector<size_t>* indices = nullptr);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_
