#include "common/runTool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <new>
#include <string>

#include "base/atomicFile.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

int runTool(const std::function<int()>& body) {
  std::signal(SIGPIPE, SIG_IGN);
  // Over a file size limit (ulimit -f) a write then fails with EFBIG, which
  // the tool reports and cleans up after, instead of the process dying with
  // its temporary files left.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGINT and SIGTERM remove the temporary files before the process ends,
  // and wait for a commit of several files to finish.  Without a thread to
  // do that they keep their default action.
  catchStopSignals();
#ifdef __GLIBC__
  // A run's large buffers come and go by phase (the reader's pieces, the
  // audit's tables, the fold files' lines).  glibc raises its mmap threshold
  // each time one is freed, so later buffers come from the heap and leave
  // holes the next phase cannot reuse; a fixed threshold gives every large
  // buffer back to the kernel when it goes.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
  const char* problem = nullptr;
  std::string text;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    problem = "out of memory";
  } catch (const std::exception& e) {
    text = e.what();
    problem = text.c_str();
  } catch (...) {
    problem = "unexpected failure";
  }
  // Everything the run made was undone by the unwinding (temporary files
  // remove themselves); what is left is to say so.
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, problem);
  }
  return 1;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A refusal leaves the soft limit, which the writes are bounded by anyway.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int failRun(ConsoleOut& out, const Status& failure) {
  return failRun(out, failure.message());
}

int failRun(ConsoleOut& out, const std::string& message) {
  logAfter(out, TBK_LOG_ERROR, message);
  return 1;
}

}  // namespace tobrik
