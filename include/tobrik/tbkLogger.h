// tbkLogger: the library's one process-wide, leveled message log.
//
// Library code hands a level and a ready-made text to logMessage().  A message
// whose level is above the current log level is dropped at the cost of one
// comparison; otherwise it is appended, time-stamped, to the log file when one
// is open, and then handed either to the callback installed for its class of
// levels or to the console (levels below 3 to standard error, the others to
// standard output).  A fatal message ends the process after it is output.
//
// Callers test getLogLevel() before composing a text, so that a suppressed
// message costs no formatting:
//
//   if (tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
//     tbkLogger::logMessage(TBK_LOG_WARNING, "disk " + name + " is slow");
//   }
//
// A callback that itself logs does not recurse: while a callback runs, any
// message it (or anything it calls) logs on that thread goes to the console
// instead.  A fatal message flushes the log file before the process aborts,
// so the lines that explain the abort are kept.
//
// Outside text (paths, names, tokens) is quoted through tbkPrintable(), so
// that control bytes from the input never reach a terminal.
//
// Thread safety: every function may be called from any thread at any time.
// The state is class-level and guarded by one lock, and one message is
// output (to the file, then to the callback or the console) before the next
// begins, so lines never interleave and a callback is never entered by two
// threads at once.  A callback must therefore not wait for another thread
// that logs.
#ifndef TOBRIK_BASE_TBKLOGGER_H_
#define TOBRIK_BASE_TBKLOGGER_H_

#include <string>
#include <string_view>

#include "tobrik/tobrikExport.h"

// The named levels; any other integer is accepted as a level as well.
enum tbkLogLevel {
  TBK_LOG_FATAL = 0,    // "-*-", standard error, then abort()
  TBK_LOG_ERROR = 1,    // "-E-", standard error
  TBK_LOG_WARNING = 2,  // "-W-", standard error
  TBK_LOG_MESSAGE = 3,  // "---", standard output
  TBK_LOG_VERBOSE = 4,  // "---", standard output
  TBK_LOG_DEBUG = 5,    // "-D-", standard output
};

// Receives the bare message text: no marker, no time, no line end.
typedef void (*tbkLogCallback)(const char* message);

class TOBRIK_EXPORT tbkLogger {
 public:
  tbkLogger() = delete;

  // Outputs one message unless `level` is above the log level (see the file
  // comment).  Does not return for a level-0 message that passes the level.
  static void logMessage(int level, const std::string& message);

  // Returns the current log level (3 at start-up).
  static int getLogLevel();

  // Closes the open log file, if any; then, when `fileName` is not null, opens
  // it for appending (`append`) or truncated.  A file that cannot be opened is
  // not reported: the logger simply has no log file afterwards.
  static void openLogFile(const char* fileName, bool append);

  // Sets the log level to `level`, then does what openLogFile() does.
  static void initialize(const char* fileName, bool append, int level);

  // Install the callback for levels below 2, for level 2, and for levels above
  // 2.  Null restores console output for that class of levels.
  static void setErrorCallback(tbkLogCallback callback);
  static void setWarningCallback(tbkLogCallback callback);
  static void setMessageCallback(tbkLogCallback callback);

  // Return the callbacks installed now (null: the console), so that code
  // that installs one for a while can put back what was there.
  static tbkLogCallback getErrorCallback();
  static tbkLogCallback getWarningCallback();
  static tbkLogCallback getMessageCallback();
};

// Returns `text` with every control character written as \xNN per byte (two
// upper-case hex digits): the bytes below 0x20, 0x7F and the C1 controls
// U+0080 to U+009F (C2 80 to C2 9F), and so every byte that is not part of
// well-formed UTF-8.  Printable UTF-8 text is kept as it is.
TOBRIK_EXPORT std::string tbkPrintable(std::string_view text);

#endif  // TOBRIK_BASE_TBKLOGGER_H_
