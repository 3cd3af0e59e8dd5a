// The frame around every tool's run: what a process of the house's tools
// does about signals, limits, the allocator and exceptions, whatever the
// tool, and how a run ends after an error.  runTool() and
// raiseOpenFileLimit() are called from main() only, on the main thread, once.
#ifndef TOBRIK_APPS_COMMON_RUNTOOL_H_
#define TOBRIK_APPS_COMMON_RUNTOOL_H_

#include <functional>
#include <string>

#include "base/consoleOut.h"
#include "base/status.h"

namespace tobrik {

// Runs `body`, the whole of a tool's main() after its command line: ignores
// SIGPIPE and SIGXFSZ, so that a closed standard output or a file size limit
// fails a write instead of killing a run before it cleaned up; makes SIGINT
// and SIGTERM remove the temporary files first (catchStopSignals()); and
// turns any exception into an error line ("out of
// memory", or the exception's text) and status 1, so none escapes main().
// With glibc it also fixes the allocator's mmap threshold, so that the
// memory of one phase of a run is given back before the next.
int runTool(const std::function<int()>& body);

// Raises the soft limit on open descriptors to the hard one, where the
// system allows it; a tool that opens many files calls it at its start.
// Nothing changes when it is not allowed.
void raiseOpenFileLimit();

// Logs the failure's message as an error, after what `out` holds, and
// returns 1, a tool's status after an error.
int failRun(ConsoleOut& out, const Status& failure);
int failRun(ConsoleOut& out, const std::string& message);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_RUNTOOL_H_
