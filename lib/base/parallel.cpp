#include "base/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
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
    // Room first: a slot whose thread runs must never fail to be kept (a
    // joinable thread destroyed ends the process).
    slots_.reserve(most);
    while (slots_.size() < most) {
      auto slot = std::make_unique<Slot>();
      const unsigned index = static_cast<unsigned>(slots_.size()) + 1;
      try {
        slot->thread = startHelper(
            [this, s = slot.get()](unsigned i) { serve(*s, i); }, index);
      } catch (const std::system_error&) {
        // A thread that cannot be had (a process or memory limit) leaves
        // the work to those already running, the calling one at the
        // least: the tasks are shared out as they come.
        break;
      }
      slots_.push_back(std::move(slot));
    }
    helpers_ = std::min(most, static_cast<unsigned>(slots_.size()));
    const uint64_t job = ++job_;
    work_ = &work;
    open_ = true;
    // This thread wakes the first helper only, and each helper two more
    // while the call is open: a pass of a few microseconds is over before
    // the first one is up, and wakes none of the others (waking 14 took
    // this thread 70 microseconds a pass), and a long one has them all at
    // work after four wake-ups.
    wake(1, job);
    work(0);
    // Every task is taken once work(0) returns: a helper that wakes only
    // now finds none, and is not waited for.  A helper counts itself in
    // before it looks whether the call is still open, so that one at work
    // is always waited for.
    open_ = false;
    std::unique_lock<std::mutex> lock(doneMutex_);
    done_.wait(lock, [this] { return active_ == 0; });
  }

  // Ends every helper (none may be at work: between take() and give()).
  void stop() {
    for (const std::unique_ptr<Slot>& slot : slots_) {
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->stopping = true;
      }
      slot->wake.notify_one();
    }
    for (const std::unique_ptr<Slot>& slot : slots_) slot->thread.join();
    slots_.clear();
  }

 private:
  struct Slot {
    std::thread thread;
    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    uint64_t job = 0;  // the call the helper was last woken for
    bool stopping = false;
  };

  // Wakes helper `index` for call `job`, when it takes part in it.
  void wake(unsigned index, uint64_t job) {
    if (index > helpers_) return;
    Slot& slot = *slots_[index - 1];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      // A helper late for an ended call never takes a later one back.
      slot.job = std::max(slot.job, job);
    }
    slot.wake.notify_one();
  }

  void serve(Slot& slot, unsigned index) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.wake.wait(lock, [&] { return slot.stopping || slot.job != seen; });
        if (slot.stopping) return;
        seen = slot.job;
      }
      ++active_;
      // Woken late, for a call that has ended (or that another one has
      // followed): nothing to do.
      if (open_ && job_ == seen) {
        wake(2 * index, seen);
        wake(2 * index + 1, seen);
        (*work_.load())(index);  // catches what its tasks throw
      }
      if (--active_ == 0) {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_.notify_one();
      }
    }
  }

  const pid_t owner_;
  std::atomic<bool> taken_{false};
  // Grown by the calling thread only, between take() and give(), while no
  // helper is awake for a call.
  std::vector<std::unique_ptr<Slot>> slots_;  // helper t at slots_[t - 1]
  // The call at work, seen by the helpers.
  std::atomic<unsigned> helpers_{0};  // helpers 1 to helpers_ take part
  std::atomic<uint64_t> job_{0};      // one more for every call
  std::atomic<bool> open_{false};     // the caller is still at its share
  std::atomic<const std::function<void(unsigned)>*> work_{nullptr};
  std::atomic<unsigned> active_{0};  // helpers between waking and done
  std::mutex doneMutex_;
  std::condition_variable done_;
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
    // Given back however run() ends, so that memory running out once does
    // not set the kept helpers aside for good.
    struct Give {
      Helpers& helpers;
      ~Give() { helpers.give(); }
    } give{helpers};
    helpers.run(threads - 1, start);
  } else {
    runOnOwnThreads(threads, start);
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace tobrik
