// DecodeProgress: the progress of a long pass on standard error, while other
// threads do the work: images done, rate and time left, on one line updated
// in place when the stream is a terminal, and as a line every few seconds
// otherwise.  Nothing goes to standard output.
#ifndef TOBRIK_APPS_COMMON_DECODEPROGRESS_H_
#define TOBRIK_APPS_COMMON_DECODEPROGRESS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace tobrik {

class DecodeProgress {
 public:
  // Starts showing `done` out of `total` on `stream`.
  DecodeProgress(size_t total, const std::atomic<size_t>& done,
                 std::FILE* stream = stderr);
  // Stops; on a terminal the line is completed with the final count.
  ~DecodeProgress();
  DecodeProgress(const DecodeProgress&) = delete;
  DecodeProgress& operator=(const DecodeProgress&) = delete;

  // Returns the line shown for `done` of `total` after `seconds`.
  static std::string line(size_t done, size_t total, double seconds);

 private:
  void show(bool last);

  const size_t total_;
  const std::atomic<size_t>& done_;
  std::FILE* stream_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_DECODEPROGRESS_H_
