#include "imageFingerprint.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "nearPairs.h"
#include "parallel.h"
#include "regularFile.h"
#include "tbkLogger.h"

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

cv::Mat hashGrid(const cv::Mat& image, cv::Size size) {
  cv::Mat small;
  cv::resize(hashGrey(image), small, size, 0, 0, cv::INTER_AREA);
  return small;
}

namespace {

// The bits of a 9 x 8 grid: bit r*8+c where cell (r, c+1) > cell (r, c).
uint64_t gridBits(const cv::Mat& small) {
  uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = small.ptr<uint8_t>(r);
    for (int c = 0; c < 8; ++c) {
      if (row[c + 1] > row[c]) hash |= uint64_t{1} << (r * 8 + c);
    }
  }
  return hash;
}

}  // namespace

uint64_t differenceHash(const cv::Mat& image) {
  if (image.empty()) return 0;
  return gridBits(hashGrid(image, cv::Size(9, 8)));
}

std::string orientationName(Orientation o) {
  static const char* const kNames[kOrientations] = {
      "as is",    "turned 90",          "turned 180",
      "turned 270", "mirrored",         "mirrored turned 90",
      "mirrored top-bottom", "mirrored turned 270"};
  return kNames[static_cast<int>(o)];
}

Orientation inverseOf(Orientation o) {
  const int code = static_cast<int>(o);
  // A mirroring undoes itself; a turn is undone by the turn the other way.
  if (code >= 4) return o;
  return static_cast<Orientation>((4 - code) % 4);
}

OrientedHashes orientedHashes(const cv::Mat& image) {
  OrientedHashes hashes{};
  if (image.empty()) return hashes;
  // The grids of the picture as seen, top row first: the rows come
  // bottom-up from the image fetch.  A quarter turn swaps the sides, so it
  // starts from the grid 8 wide and 9 high.  The bits are taken from each
  // grid as turned, not moved from the upright ones: where two cells tie,
  // neither order sets a bit, which no permutation of the bits says.
  cv::Mat wide = hashGrid(image, cv::Size(9, 8));
  cv::Mat tall = hashGrid(image, cv::Size(8, 9));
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
    hashes[static_cast<size_t>(code)] = gridBits(grid);
  }
  return hashes;
}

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

// Fills `print` from the decoded `preview` of image `index`, with what the
// codec said (`said`) and, with `anyOrientation`, the hashes of the turned
// and mirrored picture; may throw std::bad_alloc or cv::Exception.
void fingerprintPreview(const tbkImageSequence& input, size_t index,
                        int64_t maxPixels,
                        const tbkImageSequence::Preview& preview,
                        const std::string& said, bool anyOrientation,
                        ImageFingerprint& print) {
  ImageFingerprint made;
  made.decoded = true;
  made.warnings = said;
  made.width = preview.width;
  made.height = preview.height;
  if (anyOrientation) {
    const OrientedHashes all = orientedHashes(preview.image);
    made.difference = all[0];
    std::copy(all.begin() + 1, all.end(), made.oriented.begin());
    made.orientedKnown = true;
  } else {
    made.difference = differenceHash(preview.image);
  }
  if (preview.scale == 1) {
    made.exact = pixelHash(preview.image);
    made.exactKnown = true;
    made.blank = isBlank(preview.image);
  } else if (isBlank(preview.image)) {
    // A frame of one colour gives one grey at any scale, but one grey at a
    // reduced scale may hide detail below it, or colour: only the full
    // image can say.  Few images are blank, so this costs little.
    const cv::Mat full = readWhole(input, index, maxPixels, made);
    if (full.empty()) {
      print = std::move(made);
      return;
    }
    made.blank = isBlank(full);
    made.exact = pixelHash(full);
    made.exactKnown = true;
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
  for (size_t k = 0; k < count; ++k) {
    if (again[k]) work(k, true);
  }
}

// The value of an image whose pixels no other image has: distinct per index
// and, as a hash, as unlikely to meet a pixel hash as two of those are.
uint64_t unmatchedExact(size_t index) {
  const uint64_t key[2] = {0x756e6d6174636865u, index};
  return XXH3_64bits(key, sizeof key);
}

}  // namespace

std::vector<ImageFingerprint> fingerprintImages(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, std::atomic<size_t>* done, int64_t maxPixels,
    bool anyOrientation) {
  std::vector<ImageFingerprint> prints(indices.size());
  // One image per task: the threads share `input` through its const
  // readPreview(), so handing out one index costs no more than a counter,
  // and a slow image holds up no others behind it.
  withRetryAlone(indices.size(), threads, done, [&](size_t k, bool last) {
    std::string problem, said;
    ImageFingerprint made;
    orOutOfMemory(made, [&] {
      tbkImageSequence::Preview preview = input.readPreview(
          indices[k], maxPixels, kPreviewSide, problem, &said, true);
      preview.image = opaqueAsColour(std::move(preview.image));
      if (preview.image.empty()) {
        made.problem = std::move(problem);
        made.warnings = std::move(said);
      } else {
        fingerprintPreview(input, indices[k], maxPixels, preview, said,
                           anyOrientation, made);
      }
    });
    if (!last && ranOutOfMemory(made)) return false;
    prints[k] = std::move(made);
    return true;
  });
  return prints;
}

std::vector<size_t> exactCandidates(const std::vector<ImageFingerprint>& prints,
                                    unsigned threads) {
  const size_t n = prints.size();
  const auto sizeKey = [&](size_t i) {
    const ImageFingerprint& p = prints[i];
    return std::make_pair(std::min(p.width, p.height),
                          std::max(p.width, p.height));
  };
  std::vector<uint32_t> order;
  for (size_t i = 0; i < n; ++i) {
    if (prints[i].decoded && !prints[i].blank) {
      order.push_back(static_cast<uint32_t>(i));
    }
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::make_pair(sizeKey(a), a) < std::make_pair(sizeKey(b), b);
  });
  std::unique_ptr<std::atomic<bool>[]> chosen(new std::atomic<bool>[n]);
  for (size_t i = 0; i < n; ++i) chosen[i].store(false);
  // Against a whole decode of the same size: every reduced one.
  bool anyReduced = false;
  for (size_t from = 0; from < order.size();) {
    size_t to = from;
    bool whole = false, reduced = false;
    while (to < order.size() && sizeKey(order[to]) == sizeKey(order[from])) {
      (prints[order[to]].exactKnown ? whole : reduced) = true;
      ++to;
    }
    anyReduced = anyReduced || (reduced && to - from > 1);
    if (whole && reduced) {
      for (size_t k = from; k < to; ++k) {
        if (!prints[order[k]].exactKnown) chosen[order[k]].store(true);
      }
    }
    from = to;
  }
  // Between reduced ones: those of a size whose hashes lie close.
  if (anyReduced) {
    std::vector<uint64_t> hashes(n);
    std::vector<bool> usable(n, false);
    for (uint32_t i : order) {
      hashes[i] = prints[i].difference;
      usable[i] = !prints[i].exactKnown;
    }
    forEachNearPair(hashes, usable, kExactCandidateBits, std::max(1u, threads),
                    [&](unsigned, uint32_t a, uint32_t b, int) {
                      if (sizeKey(a) == sizeKey(b)) {
                        chosen[a].store(true, std::memory_order_relaxed);
                        chosen[b].store(true, std::memory_order_relaxed);
                      }
                    });
  }
  std::vector<size_t> candidates;
  for (size_t i = 0; i < n; ++i) {
    if (chosen[i].load()) candidates.push_back(i);
  }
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
        made.exact = pixelHash(full);
        made.exactKnown = true;
      }
    });
    if (!last && ranOutOfMemory(made)) return false;
    prints[chosen[k]] = std::move(made);
    return true;
  });
  std::vector<uint32_t> known;
  for (size_t i = 0; i < prints.size(); ++i) {
    if (!prints[i].decoded) continue;
    if (!prints[i].exactKnown) {
      prints[i].exact = unmatchedExact(i);
    } else if (!prints[i].blank) {
      known.push_back(static_cast<uint32_t>(i));
    }
  }
  // Equal pixels, one difference hash: a JPEG's reduced hash and its PNG
  // copy's whole one may differ by a bit, and the searches group images by
  // both fingerprints.
  std::sort(known.begin(), known.end(), [&](uint32_t a, uint32_t b) {
    return std::make_pair(prints[a].exact, a) <
           std::make_pair(prints[b].exact, b);
  });
  for (size_t k = 1; k < known.size(); ++k) {
    if (prints[known[k]].exact == prints[known[k - 1]].exact) {
      prints[known[k]].difference = prints[known[k - 1]].difference;
      prints[known[k]].oriented = prints[known[k - 1]].oriented;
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
  std::string why;
  std::string folder = currentFolder(why);
  if (folder.empty()) folder = "(unknown: " + why + ")";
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
