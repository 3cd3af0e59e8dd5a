// The plugin that openCvCodecs.cpp loads: OpenCV's decode and encode behind
// two C names, the only symbols the plugin exports.  Exceptions pass through
// to the caller (one C++ runtime for both sides).
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) bool tobrikOpenCvDecode(
    const unsigned char* bytes, size_t size, int flags, cv::Mat* image) {
  const cv::Mat data(1, static_cast<int>(size), CV_8UC1,
                     const_cast<unsigned char*>(bytes));
  *image = cv::imdecode(data, flags);
  return true;
}

extern "C" __attribute__((visibility("default"))) bool tobrikOpenCvEncode(
    const char* extension, const cv::Mat* image, const std::vector<int>* params,
    std::vector<unsigned char>* out) {
  return cv::imencode(extension, *image, *out, *params);
}
