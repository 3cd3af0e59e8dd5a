// Work spread over threads, for large passes (writing many files, decoding
// images, formatting a million lines).  Each task is one index; the tasks are
// taken in rising order by whichever thread is free, so `body` must not
// depend on which thread runs it or in what order the tasks finish.
//
// Thread safety: any thread may call these functions at any time.
#ifndef TOBRIK_BASE_PARALLEL_H_
#define TOBRIK_BASE_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace tobrik {

// Returns the number of threads worth starting for `tasks` tasks: at most
// `most`, the CPUs the process was given (cpusGiven()) and `tasks`, and at
// least 1.
unsigned threadsFor(size_t tasks, unsigned most);

// Calls body(i) for every i in [0, count) on `threads` threads (the calling
// one among them; 1 runs everything here, in order).  The other threads are
// kept, idle, for the next call; a call made while another runs (from
// within `body`, or from another thread) starts threads of its own.  Once a
// task throws, no further task starts; the exception of the lowest such task is
// rethrown after every thread stopped.  When a thread cannot be started (a
// process or memory limit), the threads already running do its share, down to
// the calling one alone; the tasks and their results are the same.
void forEachOnThreads(size_t count, unsigned threads,
                      const std::function<void(size_t)>& body);

// Like forEachOnThreads(), also passing the number (0 to threads-1) of the
// thread that runs the task, so that each thread can keep what it gathers
// apart from the others'.
void forEachOnThreads(size_t count, unsigned threads,
                      const std::function<void(unsigned, size_t)>& body);

// Ends the threads kept idle by forEachOnThreads(), giving back their
// stacks (for work alone under a memory limit); the next call starts them
// again.  Never fails.
void stopIdleHelpers();

// For tests: stops the idle threads, lets the next `starts` helper threads
// start and makes every start after them fail as a limit would
// (std::system_error); -1 ends that.
void failThreadStartsAfterForTesting(int starts);

}  // namespace tobrik

#endif  // TOBRIK_BASE_PARALLEL_H_
