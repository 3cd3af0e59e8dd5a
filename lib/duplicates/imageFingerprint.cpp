#include "duplicates/imageFingerprint.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
// The library's XXH3 entry points are built for the oldest x86-64 (SSE2);
// its dispatching ones pick AVX2 or AVX-512 where the processor has them,
// the same hashes about four times as fast (a JPEG frame's coefficients are
// 6 MB: their hash was 7% of reading them).
#include <xxh_x86dispatch.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/regularFile.h"
#include "io/imageBlocks.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

uint64_t pixelHash(const cv::Mat& image) {
  std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
  if (!state) throw std::bad_alloc();
  XXH3_64bits_reset(state.get());
  const int64_t shape[3] = {image.rows, image.cols, image.type()};
  XXH3_64bits_update(state.get(), shape, sizeof shape);
  const size_t rowBytes = image.cols * image.elemSize();
  for (int r = 0; r < image.rows; ++r) {
    XXH3_64bits_update(state.get(), image.ptr(r), rowBytes);
  }
  return XXH3_64bits_digest(state.get());
}

namespace {

// The bits of a 9x8 CV_32FC1 grid: row r, column c set where column c + 1
// is brighter by more than half a grey level.  In a flat region, where
// neighbours differ by less, no bit either way; the two decode paths' grids
// differ by a few hundredths of a level, mostly the same for neighbours, so
// that their differences agree where rounding each value would not (a
// common offset moves values across a rounding boundary).
uint64_t risingBits(const cv::Mat& small) {
  uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    const float* row = small.ptr<float>(r);
    for (int c = 0; c < 8; ++c) {
      if (row[c + 1] - row[c] > 0.5f) hash |= uint64_t{1} << (r * 8 + c);
    }
  }
  return hash;
}

}  // namespace

cv::Mat hashGrey(const cv::Mat& image) {
  cv::Mat grey;
  switch (image.channels()) {
    case 3:
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      break;
    case 4: {
      cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
      // Over the background, in whole numbers rounded to the nearest, so
      // that a script reproduces it exactly: a shape drawn only in alpha
      // shows, and an opaque pixel keeps its grey.
      for (int r = 0; r < image.rows; ++r) {
        const uint8_t* pixel = image.ptr<uint8_t>(r);
        uint8_t* g = grey.ptr<uint8_t>(r);
        for (int c = 0; c < image.cols; ++c, pixel += 4) {
          const unsigned a = pixel[3];
          g[c] = static_cast<uint8_t>(
              (g[c] * a + kHashBackground * (255 - a) + 127) / 255);
        }
      }
      break;
    }
    default:
      grey = image;
  }
  return grey;
}

cv::Mat opaqueAsColour(cv::Mat image) {
  if (image.channels() != 4) return image;
  for (int r = 0; r < image.rows; ++r) {
    const uint8_t* pixel = image.ptr<uint8_t>(r);
    for (int c = 0; c < image.cols; ++c, pixel += 4) {
      if (pixel[3] != 255) return image;
    }
  }
  cv::Mat colour;
  cv::cvtColor(image, colour, cv::COLOR_BGRA2BGR);
  return colour;
}

cv::Mat hashSource(const cv::Mat& image) {
  const cv::Mat grey = hashGrey(image);
  if ((grey.cols + 7) / 8 >= kHashBlockColumns &&
      (grey.rows + 7) / 8 >= kHashBlockRows) {
    return blockMeans(grey);
  }
  cv::Mat levels;
  grey.convertTo(levels, CV_32F);
  return levels;
}

cv::Mat hashGrid(const cv::Mat& source, cv::Size size) {
  cv::Mat small;
  if (source.cols >= size.width && source.rows >= size.height) {
    cv::resize(source, small, size, 0, 0, cv::INTER_AREA);
    return small;
  }
  // INTER_AREA enlarging a side samples it linearly, and those samples are
  // not the mirror image of the mirrored side's, so that a thin strip's
  // hash turned would not be the turned strip's.  Repeating every pixel a
  // whole number of times along each side that is too short commutes with
  // mirroring and turning, and so do the area means of the stretched
  // picture but for the rounding of their sums (see orientedSourceHashes()).
  const int across = (size.width + source.cols - 1) / source.cols;
  const int down = (size.height + source.rows - 1) / source.rows;
  cv::Mat stretched(source.rows * down, source.cols * across, CV_32FC1);
  for (int r = 0; r < stretched.rows; ++r) {
    const float* in = source.ptr<float>(r / down);
    float* out = stretched.ptr<float>(r);
    for (int c = 0; c < stretched.cols; ++c) out[c] = in[c / across];
  }
  cv::resize(stretched, small, size, 0, 0, cv::INTER_AREA);
  return small;
}

uint64_t differenceHash(const cv::Mat& image) {
  if (image.empty()) return 0;
  return risingBits(hashGrid(hashSource(image), cv::Size(9, 8)));
}

std::string orientationName(Orientation o) {
  static const char* const kNames[] = {"as is",
                                       "turned 90",
                                       "turned 180",
                                       "turned 270",
                                       "mirrored",
                                       "mirrored turned 90",
                                       "mirrored top-bottom",
                                       "mirrored turned 270",
                                       "cropped",
                                       "uncropped"};
  return kNames[static_cast<int>(o)];
}

Orientation inverseOf(Orientation o) {
  const int code = static_cast<int>(o);
  if (o == Orientation::kCropped) return Orientation::kUncropped;
  if (o == Orientation::kUncropped) return Orientation::kCropped;
  // A mirroring undoes itself; a turn is undone by the turn the other way.
  if (code >= 4) return o;
  return static_cast<Orientation>((4 - code) % 4);
}

namespace {

// Returns `source` (rows bottom-up) as the picture turned into orientation
// `code` gives it, rows bottom-up too.
cv::Mat orientedSource(const cv::Mat& source, int code) {
  cv::Mat picture;
  cv::flip(source, picture, 0);
  if (code >= 4) cv::flip(picture, picture, 1);
  static const int kTurns[] = {-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                               cv::ROTATE_90_COUNTERCLOCKWISE};
  if (code % 4 != 0) cv::rotate(picture, picture, kTurns[code % 4]);
  cv::flip(picture, picture, 0);
  return picture;
}

}  // namespace

OrientedHashes orientedSourceHashes(const cv::Mat& source) {
  OrientedHashes hashes{};
  if (source.empty()) return hashes;
  // A picture under 9 pixels wide or high is hashed turned, each of its few
  // grid cells the mean of few pixels: their differences often come to half
  // a level exactly, where the rounding of INTER_AREA's sums in another order
  // would decide the bit, and a strip's grid repeats each such bit down its
  // stretched side.  Its pixels are few, or in one long row.
  if (source.cols < 9 || source.rows < 9) {
    for (int code = 0; code < kOrientations; ++code) {
      hashes[static_cast<size_t>(code)] =
          risingBits(hashGrid(orientedSource(source, code), cv::Size(9, 8)));
    }
    return hashes;
  }
  // The grids of the picture as seen, top row first: the rows come
  // bottom-up from the image fetch.  A quarter turn swaps the sides, so it
  // starts from the grid 8 wide and 9 high.  The bits are taken from each
  // grid as turned, not moved from the upright ones: where two cells tie,
  // neither order sets a bit, which no permutation of the bits says.
  cv::Mat wide = hashGrid(source, cv::Size(9, 8));
  cv::Mat tall = hashGrid(source, cv::Size(8, 9));
  cv::flip(wide, wide, 0);
  cv::flip(tall, tall, 0);
  for (int code = 0; code < kOrientations; ++code) {
    const int quarters = code % 4;
    cv::Mat grid = (quarters % 2 == 0 ? wide : tall).clone();
    if (code >= 4) cv::flip(grid, grid, 1);
    if (quarters == 1) cv::rotate(grid, grid, cv::ROTATE_90_CLOCKWISE);
    if (quarters == 2) cv::rotate(grid, grid, cv::ROTATE_180);
    if (quarters == 3) cv::rotate(grid, grid, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::flip(grid, grid, 0);
    hashes[static_cast<size_t>(code)] = risingBits(grid);
  }
  return hashes;
}

CropHashes croppedSourceHashes(const cv::Mat& source) {
  CropHashes hashes{};
  for (size_t k = 0; k < kCrops; ++k) {
    const int dy = static_cast<int>(std::lround(source.rows * kCropShares[k]));
    const int dx = static_cast<int>(std::lround(source.cols * kCropShares[k]));
    const cv::Rect centre(dx, dy, source.cols - 2 * dx, source.rows - 2 * dy);
    const cv::Mat cut =
        centre.width >= 9 && centre.height >= 8 ? source(centre) : source;
    hashes[k] = risingBits(hashGrid(cut, cv::Size(9, 8)));
  }
  return hashes;
}

OrientedHashes orientedHashes(const cv::Mat& image) {
  if (image.empty()) return OrientedHashes{};
  return orientedSourceHashes(hashSource(image));
}

cv::Mat blockMeans(const cv::Mat& grey) {
  const int rows = grey.rows, cols = grey.cols;
  const int blockRows = (rows + 7) / 8, blockCols = (cols + 7) / 8;
  cv::Mat means(blockRows, blockCols, CV_32FC1);
  std::vector<uint32_t> sums(static_cast<size_t>(blockCols));
  const int fullCols = cols / 8;
  // Block row b holds the stored rows 8b to 8b + 7, which are rows
  // rows - 1 - 8b downwards of the bottom-up picture.
  for (int b = 0; b < blockRows; ++b) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int height = std::min(8, rows - 8 * b);
    for (int k = 0; k < height; ++k) {
      const uint8_t* row = grey.ptr<uint8_t>(rows - 1 - (8 * b + k));
      for (int c = 0; c < fullCols; ++c, row += 8) {
        sums[c] += row[0] + row[1] + row[2] + row[3] + row[4] + row[5] +
                   row[6] + row[7];
      }
      for (int x = fullCols * 8; x < cols; ++x) sums[fullCols] += *row++;
    }
    float* out = means.ptr<float>(blockRows - 1 - b);
    for (int c = 0; c < blockCols; ++c) {
      const int width = std::min(8, cols - 8 * c);
      out[c] = static_cast<float>(sums[c]) / static_cast<float>(width * height);
    }
  }
  return means;
}

namespace {

// Sets the difference and crop hashes of `print` from `source`
// (hashSource() of its image, or a JPEG's block means), and with
// `anyOrientation` its oriented hashes too.
void setDifference(const cv::Mat& source, bool anyOrientation,
                   ImageFingerprint& print) {
  // Only pictures of 65 x 57 pixels or more: a small icon's few pixels cut
  // down look like many other icons.  `source` holds a small picture's
  // pixels, or the block means of one of at least 126 x 126 blocks, so its
  // size says which.
  print.croppedKnown = source.cols >= 65 && source.rows >= 57;
  if (print.croppedKnown) print.cropped = croppedSourceHashes(source);
  if (!anyOrientation) {
    print.difference = risingBits(hashGrid(source, cv::Size(9, 8)));
    return;
  }
  const OrientedHashes all = orientedSourceHashes(source);
  print.difference = all[0];
  std::copy(all.begin() + 1, all.end(), print.oriented.begin());
  print.orientedKnown = true;
}

}  // namespace

bool isBlank(const cv::Mat& image) {
  if (image.empty()) return false;
  // Whole pixels, all channels at once, against the first: a frame of one
  // colour is as blank as a black one, one grey pixel on blue is not.
  const size_t pixel = image.elemSize();
  const size_t rowBytes = image.cols * pixel;
  const uint8_t* first = image.ptr<uint8_t>(0);
  for (int r = 0; r < image.rows; ++r) {
    const uint8_t* row = image.ptr<uint8_t>(r);
    for (size_t b = 0; b < rowBytes; b += pixel) {
      if (std::memcmp(row + b, first, pixel) != 0) return false;
    }
  }
  return true;
}

namespace {

// Adds the messages of `more` ("; " between) that `into` does not hold yet:
// an image decoded twice (reduced, then whole) names each message once.
void addWarnings(std::string& into, const std::string& more) {
  for (size_t from = 0; from < more.size();) {
    size_t end = more.find("; ", from);
    if (end == std::string::npos) end = more.size();
    const std::string one = more.substr(from, end - from);
    bool held = false;
    for (size_t at = into.find(one); at != std::string::npos && !held;
         at = into.find(one, at + 1)) {
      held = (at == 0 || into.compare(at - 2, 2, "; ") == 0) &&
             (at + one.size() == into.size() ||
              into.compare(at + one.size(), 2, "; ") == 0);
    }
    if (!held && !one.empty()) into += (into.empty() ? "" : "; ") + one;
    from = end + 2;
  }
}

// Decodes image `index` whole, transparency kept, and adds what the codec said
// to `print.warnings`.  Returns the image; when it cannot be decoded, the empty
// image, with `print` made an undecoded one holding the reason and the
// warnings.  May throw std::bad_alloc or cv::Exception.
cv::Mat readWhole(const tbkImageSequence& input, size_t index,
                  int64_t maxPixels, ImageFingerprint& print) {
  std::string problem, said;
  cv::Mat full = opaqueAsColour(
      input.readPreview(index, maxPixels, 0, problem, &said, true).image);
  addWarnings(print.warnings, said);
  if (full.empty()) {
    std::string warnings = std::move(print.warnings);
    print = ImageFingerprint{};
    print.problem = std::move(problem);
    print.warnings = std::move(warnings);
  }
  return full;
}

// Feeds the bytes of a JPEG's coefficients into an XXH3 state.
void feedHash(void* state, const void* data, size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

// Fills `print` from image `index` of `input`, with `anyOrientation` its
// oriented hashes too; may throw std::bad_alloc or cv::Exception.
void fingerprintImage(const tbkImageSequence& input, size_t index,
                      int64_t maxPixels, bool anyOrientation,
                      ImageFingerprint& print) {
  // On the stack: a thread-local one would register a destructor per
  // thread, which fails (and aborts) where memory is short.
  XXH3_state_t state;
  XXH3_INITSTATE(&state);
  XXH3_64bits_reset(&state);
  std::string problem, said;
  const ImageBlocks read =
      readImageBlocks(input, index, maxPixels, kHashBlockColumns,
                      kHashBlockRows, feedHash, &state, problem, said);
  ImageFingerprint made;
  made.warnings = std::move(said);
  if (read.image.empty() && read.means.empty()) {
    made.problem = std::move(problem);
    print = std::move(made);
    return;
  }
  made.decoded = true;
  made.width = read.width;
  made.height = read.height;
  if (read.means.empty()) {
    const cv::Mat image = opaqueAsColour(read.image);
    made.exact = pixelHash(image);
    setDifference(hashSource(image), anyOrientation, made);
    made.blank = isBlank(image);
    print = std::move(made);
    return;
  }
  made.coefficients = true;
  made.exact = XXH3_64bits_digest(&state);
  setDifference(read.means, anyOrientation, made);
  double lowest = 0, highest = 0;
  cv::minMaxLoc(read.means, &lowest, &highest);
  if (lowest == highest) {
    // A frame of one colour has one mean in every block, but so may detail
    // below the blocks, or colour: only the whole image can say.  Few
    // images are blank, so this costs little.
    const cv::Mat full = readWhole(input, index, maxPixels, made);
    if (full.empty()) {
      print = std::move(made);
      return;
    }
    made.blank = isBlank(full);
    made.pixels = pixelHash(full);
    made.pixelsKnown = true;
  }
  print = std::move(made);
}

// The problem of an image that found no memory, whether its decoding or
// the work on its pixels ran out.
constexpr const char* kOutOfMemory = "out of memory";

bool ranOutOfMemory(const ImageFingerprint& print) {
  return !print.decoded && print.problem == kOutOfMemory;
}

// Runs `work`, turning running out of memory into that image's problem.
template <typename Work>
void orOutOfMemory(ImageFingerprint& print, Work&& work) {
  // The grey copy of a large image may find no memory even where the image
  // itself did: that image is left out, not the run.
  try {
    work();
    return;
  } catch (const std::bad_alloc&) {
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsNoMem) throw;
  }
  print = ImageFingerprint{};
  print.problem = kOutOfMemory;
}

// Calls work(k, last) for each k in [0, count) on `threads` threads
// (`done`, when given, counts them), then once more, one at a time on this
// thread, for each k whose work returned false: it ran out of memory and,
// `last` being false, left its result as it was (with `last` true it keeps
// "out of memory" as the image's problem).  Under a memory limit the
// threads' stacks and images take room together, so that every image may
// fail for want of memory where any one of them alone fits: an image is
// refused as out of memory only when it does not fit with the pass's other
// threads gone.
template <typename Work>
void withRetryAlone(size_t count, unsigned threads, std::atomic<size_t>* done,
                    Work&& work) {
  threads = std::max(1u, threads);
  std::vector<char> again(count, 0);  // one byte per task: no two share one
  forEachOnThreads(count, threads, [&](size_t k) {
    again[k] = !work(k, threads == 1);
    if (done != nullptr) *done += 1;
  });
  if (std::find(again.begin(), again.end(), 1) == again.end()) return;
  stopIdleHelpers();  // their stacks too are room the image may need
  for (size_t k = 0; k < count; ++k) {
    if (again[k]) work(k, true);
  }
}

// The images of `prints` that take part in exact groups (decoded, not
// blank), by size (either way round), then index; `begin` the first of each
// size, with one past the last at the end.
struct SizeClasses {
  std::vector<uint32_t> order;
  std::vector<size_t> begin;
};

SizeClasses sizeClasses(const std::vector<ImageFingerprint>& prints) {
  const auto sizeKey = [&](size_t i) {
    const ImageFingerprint& p = prints[i];
    return std::make_pair(std::min(p.width, p.height),
                          std::max(p.width, p.height));
  };
  SizeClasses classes;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (prints[i].decoded && !prints[i].blank) {
      classes.order.push_back(static_cast<uint32_t>(i));
    }
  }
  std::vector<uint32_t>& order = classes.order;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::make_pair(sizeKey(a), a) < std::make_pair(sizeKey(b), b);
  });
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || sizeKey(order[k]) != sizeKey(order[k - 1])) {
      classes.begin.push_back(k);
    }
  }
  classes.begin.push_back(order.size());
  return classes;
}

// Whether the images order[from, to) hold one that is compared by pixels
// only (no JPEG read through its coefficients).
bool holdsPixelsOnly(const std::vector<ImageFingerprint>& prints,
                     const std::vector<uint32_t>& order, size_t from,
                     size_t to) {
  for (size_t k = from; k < to; ++k) {
    if (!prints[order[k]].coefficients) return true;
  }
  return false;
}

}  // namespace

std::vector<ImageFingerprint> fingerprintImages(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, std::atomic<size_t>* done, int64_t maxPixels,
    bool anyOrientation) {
  std::vector<ImageFingerprint> prints(indices.size());
  // One image per task: the threads share `input` through its const
  // reads, so handing out one index costs no more than a counter, and a
  // slow image holds up no others behind it.
  withRetryAlone(indices.size(), threads, done, [&](size_t k, bool last) {
    ImageFingerprint made;
    orOutOfMemory(made, [&] {
      fingerprintImage(input, indices[k], maxPixels, anyOrientation, made);
    });
    if (!last && ranOutOfMemory(made)) return false;
    prints[k] = std::move(made);
    return true;
  });
  return prints;
}

std::vector<size_t> exactCandidates(
    const std::vector<ImageFingerprint>& prints) {
  const SizeClasses classes = sizeClasses(prints);
  std::vector<size_t> candidates;
  for (size_t c = 0; c + 1 < classes.begin.size(); ++c) {
    const size_t from = classes.begin[c], to = classes.begin[c + 1];
    if (!holdsPixelsOnly(prints, classes.order, from, to)) continue;
    for (size_t k = from; k < to; ++k) {
      const ImageFingerprint& p = prints[classes.order[k]];
      if (p.coefficients && !p.pixelsKnown) {
        candidates.push_back(classes.order[k]);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

void completeExactPrints(const tbkImageSequence& input,
                         std::vector<ImageFingerprint>& prints,
                         const std::vector<size_t>& chosen, unsigned threads,
                         std::atomic<size_t>* done, int64_t maxPixels) {
  withRetryAlone(chosen.size(), threads, done, [&](size_t k, bool last) {
    ImageFingerprint made = prints[chosen[k]];
    orOutOfMemory(made, [&] {
      const cv::Mat full = readWhole(input, chosen[k], maxPixels, made);
      if (!full.empty()) {
        made.pixels = pixelHash(full);
        made.pixelsKnown = true;
      }
    });
    if (!last && ranOutOfMemory(made)) return false;
    prints[chosen[k]] = std::move(made);
    return true;
  });
  // Of a size that another format has, a JPEG is grouped by its pixels.
  const SizeClasses classes = sizeClasses(prints);
  for (size_t c = 0; c + 1 < classes.begin.size(); ++c) {
    const size_t from = classes.begin[c], to = classes.begin[c + 1];
    if (!holdsPixelsOnly(prints, classes.order, from, to)) continue;
    for (size_t k = from; k < to; ++k) {
      ImageFingerprint& p = prints[classes.order[k]];
      if (p.coefficients && p.pixelsKnown) {
        p.exact = p.pixels;
        p.coefficients = false;
      }
    }
  }
  // One group, one difference hash: a JPEG's hash from its coefficients and
  // its PNG copy's from the pixels may differ by a bit, and the searches
  // group images by both fingerprints.
  std::vector<uint32_t> known = classes.order;
  std::sort(known.begin(), known.end(), [&](uint32_t a, uint32_t b) {
    return std::make_tuple(prints[a].coefficients, prints[a].exact, a) <
           std::make_tuple(prints[b].coefficients, prints[b].exact, b);
  });
  for (size_t k = 1; k < known.size(); ++k) {
    const ImageFingerprint& before = prints[known[k - 1]];
    ImageFingerprint& p = prints[known[k]];
    if (p.exact == before.exact && p.coefficients == before.coefficients) {
      p.difference = before.difference;
      p.oriented = before.oriented;
      p.cropped = before.cropped;
    }
  }
}

std::vector<ImageFingerprint> fingerprintSequence(const tbkImageSequence& input,
                                                  unsigned threads,
                                                  std::atomic<size_t>* done,
                                                  int64_t maxPixels,
                                                  bool anyOrientation) {
  std::vector<size_t> all(input.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return fingerprintImages(input, all, threads, done, maxPixels,
                           anyOrientation);
}

std::string triedPathText(const tbkImageSequence& input, size_t index) {
  return "\"" +
         tbkPrintable(input.getDirectory() +
                      std::string(input.nameView(index))) +
         "\"";
}

std::string directoryOriginText(const tbkImageSequence& input) {
  const std::string& directory = input.getDirectory();
  if (!directory.empty() && directory[0] == '/') return {};
  std::string folder;
  if (const Status found = currentFolder(folder); !found) {
    folder = "(unknown: " + found.message() + ")";
  }
  return "; the sequence's directory \"" + tbkPrintable(directory) +
         "\" is taken relative to the current folder \"" +
         tbkPrintable(folder) + "\"";
}

Status someDecoded(const tbkImageSequence& input,
                   const std::vector<ImageFingerprint>& prints,
                   const std::vector<size_t>* indices) {
  for (const ImageFingerprint& p : prints) {
    if (p.decoded) return Status();
  }
  if (prints.empty()) return Status();
  const size_t first = indices != nullptr ? (*indices)[0] : 0;
  return Status::failure(
      "none of the " + std::to_string(prints.size()) +
      (prints.size() == 1 ? " image" : " images") +
      " could be decoded: the first, image " + std::to_string(first) + ", \"" +
      tbkPrintable(input.nameView(first)) + "\", read from " +
      triedPathText(input, first) + ": " + tbkPrintable(prints[0].problem) +
      directoryOriginText(input));
}

}  // namespace tobrik
