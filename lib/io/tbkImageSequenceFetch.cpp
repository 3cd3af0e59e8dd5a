// Image access.  Kept in its own file: it is the library's only use of
// OpenCV's image codecs, so a program that never fetches an image links (and
// loads at start-up) none of them.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tbkImageSequence.h"

const cv::Mat* tbkImageSequence::fetchImage(size_t index) {
  // Release first: a walk over a long sequence holds one decoded image only.
  cachedImage_.release();
  if (index >= size()) return nullptr;
  cv::Mat image;
  try {
    image = cv::imread(directory_ + nameAt(index), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return nullptr;
  }
  if (image.empty()) return nullptr;
  cv::flip(image, image, 0);
  cachedImage_ = image;
  return &cachedImage_;
}
