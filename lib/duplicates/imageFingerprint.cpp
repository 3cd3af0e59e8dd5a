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

#include "parallel.h"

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

uint64_t differenceHash(const cv::Mat& image) {
  if (image.empty()) return 0;
  cv::Mat grey;
  switch (image.channels()) {
    case 3:
      cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
      break;
    case 4:
      cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
      break;
    default:
      grey = image;
  }
  cv::Mat small;
  cv::resize(grey, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
  uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    const uint8_t* row = small.ptr<uint8_t>(r);
    for (int c = 0; c < 8; ++c) {
      if (row[c + 1] > row[c]) hash |= uint64_t{1} << (r * 8 + c);
    }
  }
  return hash;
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

std::vector<ImageFingerprint> fingerprintImages(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, std::atomic<size_t>* done, int64_t maxPixels) {
  std::vector<ImageFingerprint> prints(indices.size());
  // One image per task: the threads share `input` through its const
  // readImage(), so handing out one index costs no more than a counter, and
  // a slow image holds up no others behind it.
  forEachOnThreads(indices.size(), std::max(1u, threads), [&](size_t k) {
    std::string problem;
    const cv::Mat image = input.readImage(indices[k], maxPixels, problem);
    if (image.empty()) {
      prints[k].problem = std::move(problem);
    } else {
      // The grey copy of a large image may find no memory even where the
      // image itself did: that image is left out, not the run.
      try {
        prints[k] = ImageFingerprint{
            pixelHash(image), differenceHash(image), true, {}, isBlank(image)};
      } catch (const std::bad_alloc&) {
        prints[k].problem = "out of memory";
      } catch (const cv::Exception& e) {
        if (e.code != cv::Error::StsNoMem) throw;
        prints[k].problem = "out of memory";
      }
    }
    if (done != nullptr) *done += 1;
  });
  return prints;
}

std::vector<ImageFingerprint> fingerprintSequence(const tbkImageSequence& input,
                                                  unsigned threads,
                                                  std::atomic<size_t>* done,
                                                  int64_t maxPixels) {
  std::vector<size_t> all(input.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return fingerprintImages(input, all, threads, done, maxPixels);
}
