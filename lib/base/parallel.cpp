#include "base/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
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

// Helper threads kept between calls.  A run of the duplicate search makes
// a dozen passes of a few microseconds of work each after the decoding;
// starting and joining 15 threads for each took longer than the work (on
// 300 HD frames, a tenth of the run on all cores, most of a run with a
// fingerprint file).  One call at a time has the helpers; a call made
// meanwhile (from a task, or from another thread) starts its own, as
// before.
class Helpers {
 public:
  explicit Helpers(pid_t owner) : owner_(owner) {}

  // The helpers of this process (a child after fork() gets its own: the
  // parent's threads are not in it).  Never destroyed: helpers may still
  // wait on it while the process exits.
  static Helpers& ofProcess() {
    static std::atomic<Helpers*> current{nullptr};
    const pid_t self = ::getpid();
    Helpers* helpers = current.load();
    while (helpers == nullptr || helpers->owner_ != self) {
      Helpers* fresh = new Helpers(self);
      if (current.compare_exchange_strong(helpers, fresh)) return *fresh;
      delete fresh;
    }
    return *helpers;
  }

  // Takes the helpers for one call; false when another call has them.
  bool take() {
    bool expected = false;
    return taken_.compare_exchange_strong(expected, true);
  }
  void give() { taken_ = false; }

  // Runs work(t) for t in [1, most] on helpers (as many as there are or
  // can be started), work(0) on this thread, and returns once all are
  // done.  Only between take() and give().
  void run(unsigned most, const std::function<void(unsigned)>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (threads_.size() < most) {
      try {
        const unsigned index = static_cast<unsigned>(threads_.size()) + 1;
        threads_.push_back(
            startHelper([this](unsigned i) { serve(i); }, index));
      } catch (const std::system_error&) {
        // A thread that cannot be had (a process or memory limit) leaves
        // the work to those already running, the calling one at the
        // least: the tasks are shared out as they come.
        break;
      }
    }
    wanted_ = std::min(most, static_cast<unsigned>(threads_.size()));
    running_ = wanted_;
    work_ = &work;
    ++generation_;
    lock.unlock();
    wake_.notify_all();
    work(0);
    lock.lock();
    finished_.wait(lock, [this] { return running_ == 0; });
    work_ = nullptr;
  }

  // Ends every helper (none may be at work: between take() and give()).
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    lock.unlock();
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    lock.lock();
    threads_.clear();
    stopping_ = false;
  }

 private:
  void serve(unsigned index) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] {
        return stopping_ || (generation_ != seen && index <= wanted_);
      });
      if (stopping_) return;
      seen = generation_;
      const std::function<void(unsigned)>* work = work_;
      lock.unlock();
      (*work)(index);  // catches what its tasks throw
      lock.lock();
      if (--running_ == 0) finished_.notify_one();
    }
  }

  const pid_t owner_;
  std::atomic<bool> taken_{false};
  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;  // helper t at threads_[t - 1]
  uint64_t generation_ = 0;           // one more for every call
  unsigned wanted_ = 0;               // helpers 1 to wanted_ take part
  unsigned running_ = 0;              // of those, the ones not done
  const std::function<void(unsigned)>* work_ = nullptr;
  bool stopping_ = false;
};

// Runs work(t) for t in [0, threads) on threads started for this call
// (the calling one as 0), fewer when some cannot be started.
void runOnOwnThreads(unsigned threads,
                     const std::function<void(unsigned)>& work) {
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.push_back(startHelper(work, t));
    } catch (const std::system_error&) {
      break;  // as in Helpers::run()
    }
  }
  work(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

void stopIdleHelpers() {
  Helpers& helpers = Helpers::ofProcess();
  // Helpers at work belong to a call that is running: they end with it.
  if (!helpers.take()) return;
  helpers.stop();
  helpers.give();
}

void failThreadStartsAfterForTesting(int starts) {
  // The helpers kept from earlier calls would take the work without a
  // start.
  stopIdleHelpers();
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
  const std::function<void(unsigned)> start = work;
  Helpers& helpers = Helpers::ofProcess();
  if (helpers.take()) {
    helpers.run(threads - 1, start);
    helpers.give();
  } else {
    runOnOwnThreads(threads, start);
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tobrik
