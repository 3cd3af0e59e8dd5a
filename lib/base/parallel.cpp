#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpusGiven.h"

namespace tobrik {

namespace {

// How many more helper threads may start before a start fails as under a
// process or memory limit; -1 for no such failure.  Set by tests only.
std::atomic<int> startsBeforeFailure{-1};

std::thread startHelper(const std::function<void(unsigned)>& work,
                        unsigned thread) {
  int left = startsBeforeFailure.load();
  while (left > 0 &&
         !startsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    throw std::system_error(EAGAIN, std::generic_category(),
                            "thread start refused for a test");
  }
  return std::thread(work, thread);
}

}  // namespace

void failThreadStartsAfterForTesting(int starts) {
  startsBeforeFailure = starts;
}

unsigned threadsFor(size_t tasks, unsigned most) {
  // The CPUs this process was given, not the machine's: a task bound to two
  // of a node's cores runs two threads.
  const size_t cores = cpusGiven();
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
  const std::function<void(unsigned)> start = work;
  // A thread that cannot be had (a process or memory limit) leaves the work
  // to those already running, the calling one at the least: the tasks are
  // shared out as they come, so the result is the same.
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.push_back(startHelper(start, t));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tobrik
