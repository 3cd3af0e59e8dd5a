// Textured test pictures, for the duplicate search's tests and benchmark:
// smooth colour blobs with fine noise, different for every seed, so that
// two of them are never near duplicates of each other.
#ifndef TOBRIK_TESTS_TEXTUREDIMAGE_H_
#define TOBRIK_TESTS_TEXTUREDIMAGE_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tobrik {

// Returns the picture of `seed`, `size` x `size`, 3 channels.
inline cv::Mat texturedImage(uint64_t seed, int size) {
  cv::RNG random(seed);
  cv::Mat coarse(6, 6, CV_8UC3);
  random.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat image;
  cv::resize(coarse, image, cv::Size(size, size), 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(size, size, CV_8UC3);
  random.fill(noise, cv::RNG::NORMAL, 0, 6);
  return image + noise;
}

}  // namespace tobrik

#endif  // TOBRIK_TESTS_TEXTUREDIMAGE_H_
