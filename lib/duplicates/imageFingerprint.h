// Image fingerprints for finding the same picture under two names.
//
// Each decoded image gets two 64-bit fingerprints: an exact one over its
// size, type and pixel bytes, every channel as decoded, transparency
// included (xxHash), equal for equal pixels, and a difference hash that
// survives resizing, recompression and small changes of brightness: the
// image in grey (see hashGrey()), for a large image taken down to the means
// of its 8x8 blocks (see blockMeans(), kHashBlockColumns), resized to 9x8
// (cv::resize, INTER_AREA, in floats; a thinner picture first stretched by
// whole pixels, see hashGrid()), one bit per pair of horizontal
// neighbours, set where the right one is brighter by more than half a grey
// level.  Near duplicates are images whose difference hashes differ in few
// bits (see nearPairs.h).  An image is blank when every pixel, all its
// channels as decoded (alpha too), equals the first (a black frame, a fully
// transparent icon): such images are alike without being copies of each
// other.  Images are decoded with their transparency (BGRA) where they
// carry any; one whose alpha is 255 everywhere is taken as its three colour
// channels, so an opaque image has the pixels and hashes it has without.
//
// A large JPEG is read through its entropy-decoded coefficients, never
// decoded whole (readImageBlocks()): its exact fingerprint is a hash of what
// decides its pixels (coefficients, quantisation tables, sampling, size,
// orientation), and its block means, which both paths reach, come from the
// coefficients' DC terms, so that its difference hash is the one a whole
// decode gives, to a bit or so.  Two JPEGs of equal coefficients then have
// equal pixels; a JPEG and an image of another format can only be compared
// by pixels, which completeExactPrints() makes for the few JPEGs that have
// such a partner of their size.  Every other image is decoded whole once and
// gets both fingerprints from that.
//
// Thread safety: the functions keep no state; any thread may call them, also
// several at once on one sequence (ImageFingerprint is a plain value).
#ifndef TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_
#define TOBRIK_DUPLICATES_IMAGEFINGERPRINT_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "base/status.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// The eight orientations of the square, as what makes one picture from
// another: mirrored left-right first (codes 4 to 7), then turned clockwise
// by code % 4 quarter turns.  "mirrored top-bottom" is mirrored and turned
// 180 degrees.  Besides them, a picture may be the centre of the other
// (kCropped: cut off every side) or the other its centre (kUncropped).
enum class Orientation : uint8_t {
  kAsIs = 0,
  kTurned90,
  kTurned180,
  kTurned270,
  kMirrored,
  kMirroredTurned90,
  kMirroredTurned180,
  kMirroredTurned270,
  kCropped,
  kUncropped,
};
constexpr int kOrientations = 8;  // of the square, kAsIs to kMirroredTurned270

// Returns the orientation's name: "as is", "turned 90", "turned 180",
// "turned 270", "mirrored", "mirrored turned 90", "mirrored top-bottom",
// "mirrored turned 270", "cropped", "uncropped".
std::string orientationName(Orientation o);

// Returns the orientation that undoes `o`.
Orientation inverseOf(Orientation o);

// The difference hashes of a picture in each orientation, by code.
using OrientedHashes = std::array<uint64_t, kOrientations>;

// The shares of each side that the crop hashes cut off: the hash of a
// picture's centre lies near the hash of a copy cut down to it.
constexpr double kCropShares[] = {0.03, 0.10};
constexpr size_t kCrops = std::size(kCropShares);
using CropHashes = std::array<uint64_t, kCrops>;

struct ImageFingerprint {
  // Equal for images of equal pixels: a hash of the size, type and pixels,
  // or, where `coefficients` is set, of what decides a JPEG's pixels.
  // After completeExactPrints(), what the image's exact group is.
  uint64_t exact = 0;
  uint64_t difference = 0;  // bit r*8+c: pixel (r, c+1) > pixel (r, c)
  bool decoded = false;     // false: the image could not be decoded
  std::string problem;      // why not, when not decoded
  bool blank = false;       // every pixel has one value (see isBlank())
  // `exact` is of a JPEG's coefficients (read without a whole decode).
  bool coefficients = false;
  // With `coefficients`: the hash of the pixels, as `exact` is of other
  // images', when the JPEG was also decoded whole (pixelsKnown).
  uint64_t pixels = 0;
  bool pixelsKnown = false;
  int64_t width = 0;   // the image's size as decoded whole (0 when not
  int64_t height = 0;  // decoded)
  // What the image codec said while decoding it, decoded or not ("libjpeg
  // warning: ...", "; " between, each once); empty when it said nothing.
  // Not kept in fingerprint files.
  std::string warnings{};
  // The difference hashes of the picture in orientations 1 to 7 (entry
  // code - 1), when orientedKnown: made when asked for (-anyOrientation).
  std::array<uint64_t, kOrientations - 1> oriented{};
  bool orientedKnown = false;
  // The difference hashes of the picture's centre with kCropShares of each
  // side cut off, by share, when croppedKnown (decoded images of 65 x 57
  // pixels or more).
  CropHashes cropped{};
  bool croppedKnown = false;
};

// The fewest 8x8 blocks across and down an image whose difference hash is
// taken from its block means (the 9x8 picture is made from them), and whose
// JPEG is read through its coefficients: 14 blocks a cell at the least, so
// that taking each block as one grey moves the 9x8 picture by little (in
// smaller images a copy at half the size drifted by several bits).
constexpr int kHashBlockColumns = 126;
constexpr int kHashBlockRows = 126;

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

// Returns what the difference hash of `image` is read from (CV_32FC1): the
// block means (blockMeans()) of hashGrey(`image`) where it has at least
// kHashBlockColumns x kHashBlockRows blocks, else that grey itself.
cv::Mat hashSource(const cv::Mat& image);

// Returns `source` (CV_32FC1, as hashSource() gives, or a JPEG's block
// means) resized to `size` with INTER_AREA (CV_32FC1): the grid a
// difference hash is read from (9 x 8; 8 x 9 for a quarter turn), a bit
// where a neighbour is brighter by more than half a level.  A side shorter
// than the grid's is first stretched by repeating each of its pixels the
// fewest whole times that make it as long, so that the grid of a picture
// mirrored or turned is the grid mirrored or turned.
cv::Mat hashGrid(const cv::Mat& source, cv::Size size);

// Returns the difference hash of `image` (rows bottom-up as readImage()
// gives them): the rising bits of hashGrid(hashSource(`image`), 9 x 8).  An
// empty image gives 0.
uint64_t differenceHash(const cv::Mat& image);

// Returns the difference hashes that `image` (rows bottom-up) would have
// turned or mirrored into each orientation: entry 0 is differenceHash().
// All 0 for an empty image.
OrientedHashes orientedHashes(const cv::Mat& image);

// The same from the source of a hash (hashSource(), or a JPEG's block
// means): the grids 9 x 8 and 8 x 9 of it, each turned, and their bits; for
// a source under 9 cells wide or high, the 9 x 8 grid of it turned.
OrientedHashes orientedSourceHashes(const cv::Mat& source);

// Returns the difference hashes of the centre of `source` (as for
// orientedSourceHashes()) with kCropShares of each side cut off, each cut
// rounded to whole cells of `source` (block means: 8 pixels).  A source too
// small to cut gives its plain hash.
CropHashes croppedSourceHashes(const cv::Mat& source);

// Returns the means (CV_32FC1) of the 8x8 blocks of `grey` (CV_8UC1, rows
// bottom-up as readImage() gives them): ceil(rows / 8) x ceil(cols / 8)
// values, rows bottom-up too, the blocks counted from the image's top-left
// corner as it is stored (the last row of `grey`), so that the blocks of the
// last column and of the first rows of `grey` may be partial (their mean
// is that of the pixels they hold).  A JPEG's DC coefficients give the same
// grid (readImageBlocks()).
cv::Mat blockMeans(const cv::Mat& grey);

// Returns whether every pixel of `image` equals its first pixel in all
// channels (a frame of one colour); false for an empty image.
bool isBlank(const cv::Mat& image);

// Reads every image of `input` through readImageBlocks() on `threads` threads,
// which share `input` (each holds the one image it works on), and returns
// the fingerprints by index.  `done`, when given, counts
// the images finished, for a progress display on another thread.  An image
// that cannot be decoded, is no regular file or declares more than
// `maxPixels` pixels gets decoded == false and the reason; nothing stops the
// pass.
// With `anyOrientation`, each decoded image also gets its oriented hashes
// (orientedSourceHashes()).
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
// that are to be decoded whole for their pixels' hash: decoded, not blank,
// read through their coefficients without pixelsKnown, and with an image of
// the same size (either way round) that was not (a PNG of a JPEG's pixels,
// say), which only pixels can compare with them.
std::vector<size_t> exactCandidates(
    const std::vector<ImageFingerprint>& prints);

// Gives every decoded image of `prints` (all of `input`'s, by index) its
// exact group in `exact`, such that two images share one exactly when their
// pixels are equal, as if every image were decoded whole, except for JPEGs
// of different coefficients and equal pixels of a size that no other format
// has (their pixels are not compared): the `candidates` (exactCandidates()
// of `prints`) are decoded whole on `threads` threads (`done` counts them)
// and, with every JPEG of a size that another format has, grouped by pixels;
// other JPEGs by coefficients.  Images of one group are given one difference
// hash, the one of the first of them, so that they stay one group for the
// searches.  A candidate that cannot be decoded whole after all gets
// decoded == false and the reason.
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
