#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

unsigned threadsFor(size_t tasks, unsigned most) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(
      std::max<size_t>(1, std::min({tasks, cores, size_t{most}})));
}

void forEachOnThreads(size_t count, unsigned threads,
                      const std::function<void(size_t)>& body) {
  forEachOnThreads(count, threads, [&](unsigned, size_t i) { body(i); });
}

void forEachOnThreads(size_t count, unsigned threads,
                      const std::function<void(unsigned, size_t)>& body) {
  if (threads <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) body(0, i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex failing;
  size_t lowest = count;
  std::exception_ptr thrown;
  auto work = [&](unsigned thread) {
    for (size_t i; (i = next++) < count;) {
      try {
        body(thread, i);
      } catch (...) {
        next = count;
        std::lock_guard<std::mutex> lock(failing);
        if (i < lowest) lowest = i, thrown = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);
}
