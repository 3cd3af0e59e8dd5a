#include "base/parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"

namespace tobrik {

namespace {

// For a child process: 0 when each of 1000 tasks on `threads` threads ran
// exactly once, else 2.
int everyTaskRunsOnce(unsigned threads) {
  std::vector<std::atomic<int>> runs(1000);
  forEachOnThreads(runs.size(), threads, [&](size_t i) { ++runs[i]; });
  for (const auto& r : runs) {
    if (r.load() != 1) return 2;
  }
  return 0;
}

// The status the child process `child` exits with; -1, and a failure,
// when it ends by a signal.
int exitOfChild(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    ADD_FAILURE() << "the child ended by signal "
                  << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(ParallelTest, EveryTaskRunsOnceWhateverTheThreads) {
  static const struct {
    size_t tasks;
    unsigned threads;
  } cases[] = {{0, 4}, {1, 4}, {5, 1}, {1000, 3}, {3, 16}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> runs(c.tasks);
    forEachOnThreads(c.tasks, c.threads, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < c.tasks; ++i) {
      ASSERT_EQ(runs[i].load(), 1)
          << c.tasks << " tasks on " << c.threads << " threads, task " << i;
    }
  }
}

TEST(ParallelTest, TheLowestFailingTaskIsRethrown) {
  for (unsigned threads : {1u, 4u}) {
    try {
      forEachOnThreads(200, threads, [](size_t i) {
        if (i == 7 || i == 150) throw std::runtime_error(std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown on " << threads << " threads";
    } catch (const std::runtime_error& e) {
      // Task 150 may run before 7 fails, or not at all; 7 always runs.
      EXPECT_STREQ(e.what(), "7") << threads << " threads";
    }
  }
}

// A pool that cannot grow (a process or memory limit refusing a thread) goes
// on with the threads it has, down to the calling one, with the same result.
TEST(ParallelTest, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
  struct Reset {
    ~Reset() { failThreadStartsAfterForTesting(-1); }
  } reset;
  for (int starts : {0, 1, 3}) {
    failThreadStartsAfterForTesting(starts);
    std::vector<std::atomic<int>> runs(5000);
    std::atomic<unsigned> highestThread{0};
    forEachOnThreads(runs.size(), 8, [&](unsigned thread, size_t i) {
      ++runs[i];
      unsigned seen = highestThread.load();
      while (thread > seen &&
             !highestThread.compare_exchange_weak(seen, thread)) {
      }
    });
    for (size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(runs[i].load(), 1) << starts << " threads started, task " << i;
    }
    EXPECT_LE(highestThread.load(), static_cast<unsigned>(starts))
        << "only the caller and the started threads run tasks";
  }
  // A failing task is still reported when the pool could not grow.
  failThreadStartsAfterForTesting(0);
  EXPECT_THROW(forEachOnThreads(100, 4,
                                [](size_t i) {
                                  if (i == 42) throw std::runtime_error("42");
                                }),
               std::runtime_error);
}

// The same under a real limit: in a child process whose threads get 1 GB
// stacks and whose address space has room for about two of them, the pool
// cannot grow to 8, and once aborted the whole process.
TEST(ParallelTest, AnAddressSpaceLimitDoesNotStopThePool) {
#ifdef TOBRIK_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#else
  // The threads kept from earlier tests would be mapped in the child (and
  // ThreadSanitizer lets no child of a process with threads start one).
  stopIdleHelpers();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_attr_t attr;
    constexpr size_t kStack = size_t{1} << 30;
    if (::pthread_attr_init(&attr) != 0 ||
        ::pthread_attr_setstacksize(&attr, kStack) != 0 ||
        ::pthread_setattr_default_np(&attr) != 0) {
      ::_exit(3);
    }
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) ::_exit(3);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize()) +
        5 * kStack / 2;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    ::_exit(everyTaskRunsOnce(8));
  }
  const int status = exitOfChild(child);
  EXPECT_NE(status, 3) << "the limit could not be set up";
  EXPECT_EQ(status, 0) << "a task did not run exactly once";
#endif
}

// The threads kept between calls serve one call at a time: a call from
// within a task, or from another thread meanwhile, runs on threads of its
// own, and every task of every call runs once.
TEST(ParallelTest, NestedAndConcurrentCallsRunEveryTaskOnce) {
  constexpr size_t kOuter = 12, kInner = 300;
  auto nested = [&](std::vector<std::atomic<int>>& runs) {
    forEachOnThreads(kOuter, 4, [&](size_t o) {
      forEachOnThreads(kInner, 3, [&](size_t i) { ++runs[o * kInner + i]; });
    });
  };
  std::vector<std::atomic<int>> first(kOuter * kInner), second(kOuter * kInner);
  for (int call = 0; call < 3; ++call) {  // the kept threads serve again
    for (auto& r : first) r = 0;
    for (auto& r : second) r = 0;
    std::thread other([&] { nested(second); });
    nested(first);
    other.join();
    for (size_t k = 0; k < first.size(); ++k) {
      ASSERT_EQ(first[k].load(), 1) << "call " << call << ", task " << k;
      ASSERT_EQ(second[k].load(), 1) << "call " << call << ", task " << k;
    }
  }
}

// Each helper wakes the next ones while the call is open: a long pass has
// every thread at work at once (the first tasks wait until all are in).
TEST(ParallelTest, ALongPassHasEveryThreadAtWork) {
  constexpr unsigned kThreads = 8;
  for (int call = 0; call < 3; ++call) {
    std::mutex guard;
    std::condition_variable arrived;
    std::set<unsigned> in;
    forEachOnThreads(4 * kThreads, kThreads, [&](unsigned thread, size_t) {
      std::unique_lock<std::mutex> lock(guard);
      in.insert(thread);
      arrived.notify_all();
      arrived.wait_for(lock, std::chrono::seconds(20),
                       [&] { return in.size() == kThreads; });
    });
    EXPECT_EQ(in.size(), kThreads) << "call " << call;
  }
}

// A child forked while threads are kept has none of them: it starts its
// own instead of waiting for its parent's.
TEST(ParallelTest, AForkedChildRunsOnThreadsOfItsOwn) {
#ifdef TOBRIK_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizer lets no child of a threaded process start one";
#else
  forEachOnThreads(100, 4, [](size_t) {});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a wait for the parent's threads would never end
    ::_exit(everyTaskRunsOnce(4));
  }
  EXPECT_EQ(exitOfChild(child), 0) << "a task did not run exactly once";
#endif
}

TEST(ParallelTest, ThreadsForNeverExceedsTheTasksOrTheCap) {
  EXPECT_EQ(threadsFor(0, 8), 1u);
  EXPECT_EQ(threadsFor(1, 8), 1u);
  EXPECT_LE(threadsFor(1000, 3), 3u);
  EXPECT_GE(threadsFor(1000, 3), 1u);
}

// Threads kept from a call on many serve a later call on fewer: only as
// many take part as it asks for, numbered below that count, by which the
// callers index what each thread gathers.
TEST(ParallelTest, KeptThreadsServeACallOnFewerNumberedBelowItsCount) {
  constexpr unsigned kMany = 12;
  forEachOnThreads(1000, kMany, [](size_t) {});
  for (unsigned threads : {2u, 5u}) {
    std::vector<std::atomic<int>> tasksOf(kMany);
    forEachOnThreads(20000, threads, [&](unsigned thread, size_t) {
      ++tasksOf[std::min(thread, kMany - 1)];
    });
    for (unsigned t = threads; t < kMany; ++t) {
      EXPECT_EQ(tasksOf[t].load(), 0) << "thread " << t << " of " << threads;
    }
  }
}

}  // namespace

}  // namespace tobrik
