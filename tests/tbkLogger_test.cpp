/*
 * Checks the logger from outside: which marker and stream a level gets, when a callback takes a
 * message instead of the console, what reaches the log file and how a fatal message ends the
 * process. The logger is process-wide, so the LoggerTest fixture resets it before a test and its
 * guard puts it back afterwards. logCaptured() catches console output, and maskTimes() makes log
 * file text comparable. Callbacks are plain function pointers, so what they collect goes into
 * variables at file level. The last tests cover logAfter() and the escaping done by
 * tbkPrintable().
 */
#include "tobrik/tbkLogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/consoleOut.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// What collect() was given, each message closed with "|", so that two messages "a" and "b" cannot
// pass for one message "ab".
std::string received;
void collect(const char* message) { received += std::string(message) + "|"; }

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tbkLogger::initialize(nullptr, false, TBK_LOG_MESSAGE);
    received.clear();
  }
  // As a member it is made before SetUp() runs, so it remembers the level from before the
  // fixture's own change, and it goes after the test body even when an assertion ended that early.
  LoggerGuard restore_;
};

struct Console {
  std::string out, err;
};

// Returns `text` with the time of each line that starts with "-HH:MM:SS"
// replaced by those letters, and any other line left as it is.
std::string maskTimes(const std::string& text) {
  std::string masked = text;
  for (size_t line = 0; line < masked.size();) {
    const char* shape = "-00:00:00";
    // A stamp takes nine characters. Checking the length first keeps masked[line + i] inside the
    // text.
    bool stamped = masked.size() - line >= 9;
    for (size_t i = 0; stamped && i < 9; ++i) {
      char c = masked[line + i];
      // A '0' in the shape stands for any digit, while '-' and ':' must match themselves:
      // "-12:34:56-W- x" is stamped, a second message line "b" is not.
      stamped = shape[i] == '0' ? c >= '0' && c <= '9' : c == shape[i];
    }
    // The replacement is as long as what it replaces, so the offsets into the text stay valid.
    if (stamped) masked.replace(line, 9, "-HH:MM:SS");
    size_t end = masked.find('\n', line);
    line = end == std::string::npos ? masked.size() : end + 1;
  }
  return masked;
}

Console logCaptured(int level, const std::string& message) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  tbkLogger::logMessage(level, message);
  Console console;
  // Both captures are ended on each call, because googletest allows only one capture of a stream
  // at a time.
  console.err = ::testing::internal::GetCapturedStderr();
  console.out = ::testing::internal::GetCapturedStdout();
  return console;
}

TEST_F(LoggerTest, LevelsPickMarkerAndStream) {
  // A message passes when its level is not above the log level: {6, 6} prints and {6, 7} does not.
  // Negative levels follow the same rule, so -1 still prints at log level -1, on standard error
  // but with the plain marker, where even a fatal message is dropped.
  static const struct {
    int logLevel;
    int level;
    const char* message;
    const char* out;
    const char* err;
  } cases[] = {
      {3, TBK_LOG_ERROR, "x", "", "-E- x\n"},
      {3, TBK_LOG_WARNING, "x", "", "-W- x\n"},
      {3, TBK_LOG_MESSAGE, "x", "--- x\n", ""},
      {3, TBK_LOG_VERBOSE, "x", "", ""},
      {3, TBK_LOG_DEBUG, "x", "", ""},
      {3, -1, "x", "", "--- x\n"},
      {3, TBK_LOG_WARNING, "", "", "-W- \n"},
      {3, TBK_LOG_WARNING, "two\nlines", "", "-W- two\nlines\n"},
      {5, TBK_LOG_VERBOSE, "x", "--- x\n", ""},
      {5, TBK_LOG_DEBUG, "x", "-D- x\n", ""},
      {6, 6, "x", "--- x\n", ""},
      {6, 7, "x", "", ""},
      {-1, TBK_LOG_FATAL, "x", "", ""},  // dropped, so no abort either
      {-1, TBK_LOG_ERROR, "x", "", ""},
      {-1, -1, "x", "", "--- x\n"},
  };
  for (const auto& c : cases) {
    tbkLogger::initialize(nullptr, false, c.logLevel);
    Console console = logCaptured(c.level, c.message);
    EXPECT_EQ(console.out, c.out)
        << "log level " << c.logLevel << ", level " << c.level;
    EXPECT_EQ(console.err, c.err)
        << "log level " << c.logLevel << ", level " << c.level;
  }
}

TEST_F(LoggerTest, InitializeSetsLevelEvenWithoutFile) {
  tbkLogger::initialize(nullptr, false, 6);
  EXPECT_EQ(tbkLogger::getLogLevel(), 6);
  // The directory does not exist, so the file cannot be opened; the level must be taken over all
  // the same.
  tbkLogger::initialize("/nonexistent/dir/log.txt", false, 1);
  EXPECT_EQ(tbkLogger::getLogLevel(), 1);
}

TEST_F(LoggerTest, CallbacksReplaceConsoleForTheirLevels) {
  // The row with -3 shows that a negative level belongs to the error callback, although the
  // console gives such a message the plain marker.
  static const struct {
    void (*install)(tbkLogCallback);
    int level;
  } cases[] = {
      {tbkLogger::setErrorCallback, TBK_LOG_ERROR},
      {tbkLogger::setErrorCallback, -3},
      {tbkLogger::setWarningCallback, TBK_LOG_WARNING},
      {tbkLogger::setMessageCallback, TBK_LOG_MESSAGE},
  };
  for (const auto& c : cases) {
    LoggerGuard restore;
    received.clear();
    c.install(collect);
    Console console = logCaptured(c.level, "hello");
    EXPECT_EQ(received, "hello|") << "level " << c.level;
    EXPECT_EQ(console.out + console.err, "") << "level " << c.level;
    // The other classes still reach the console.
    int other = c.level == TBK_LOG_WARNING ? TBK_LOG_ERROR : TBK_LOG_WARNING;
    // The other level is an error or a warning, and both go to standard error, so that stream
    // alone is looked at. An unchanged `received` shows that the callback did not get the message
    // as well.
    console = logCaptured(other, "plain");
    EXPECT_EQ(received, "hello|") << "level " << other;
    EXPECT_NE(console.err, "") << "level " << other;
    // A null callback hands the level back to the console.
    c.install(nullptr);
    console = logCaptured(c.level, "back");
    EXPECT_NE(console.out + console.err, "") << "level " << c.level;
  }
}

TEST_F(LoggerTest, LogFileLinesCarryTimeAndMarker) {
  ScratchDir dir;
  std::string path = dir.path("log.txt");
  // Set before initialize() on purpose: the callback has to survive that call, and the file must
  // get the message as well as the callback.
  tbkLogger::setWarningCallback(collect);
  tbkLogger::initialize(path.c_str(), false, TBK_LOG_MESSAGE);
  logCaptured(TBK_LOG_WARNING, "first");
  logCaptured(TBK_LOG_MESSAGE, "");
  logCaptured(TBK_LOG_VERBOSE, "dropped");
  logCaptured(TBK_LOG_ERROR, "a\nb");
  tbkLogger::openLogFile(nullptr, false);  // closes, and so writes it out
  logCaptured(TBK_LOG_ERROR, "after close");

  // A message is written as it stands, so only its first line carries a stamp and "b" begins a
  // line without one. The empty message still makes a line, with the space after its marker.
  EXPECT_EQ(maskTimes(readFile(path)),
            "-HH:MM:SS-W- first\n"
            "-HH:MM:SS--- \n"
            "-HH:MM:SS-E- a\nb\n");
  EXPECT_EQ(received, "first|") << "the callback gets the bare text";
}

TEST_F(LoggerTest, OpenLogFileTruncatesOrAppends) {
  ScratchDir dir;
  std::string path = dir.path("log.txt");
  writeFile(path, "old line\n");
  tbkLogger::openLogFile(path.c_str(), true);
  logCaptured(TBK_LOG_WARNING, "kept");
  tbkLogger::openLogFile(nullptr, false);
  std::string appended = readFile(path);
  // Searching backwards from position 0 can match only at the very start, so the old text must
  // come first, followed at once by the '-' of a stamp.
  EXPECT_EQ(appended.rfind("old line\n-", 0), 0u) << appended;
  EXPECT_NE(appended.find("-W- kept\n"), std::string::npos) << appended;

  // Nothing is logged between opening and closing, so the empty file shows that opening itself
  // truncates, not the first message.
  tbkLogger::openLogFile(path.c_str(), false);
  tbkLogger::openLogFile(nullptr, false);
  EXPECT_EQ(readFile(path), "");
}

TEST_F(LoggerTest, UnopenableFileClosesThePreviousOne) {
  ScratchDir dir;
  std::string path = dir.path("log.txt");
  tbkLogger::openLogFile(path.c_str(), false);
  logCaptured(TBK_LOG_WARNING, "one");
  // The failed open still closes log.txt. That is why "one" can be read back below, and why "two"
  // reaches the console alone.
  tbkLogger::openLogFile(dir.path("missing/log.txt").c_str(), false);
  Console console = logCaptured(TBK_LOG_WARNING, "two");
  EXPECT_EQ(console.err, "-W- two\n");
  std::string text = readFile(path);
  EXPECT_NE(text.find("-W- one\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("two"), std::string::npos) << text;
}

void fatalThroughCallback(const char* message) {
  fprintf(stderr, "callback saw %s\n", message);
}

TEST_F(LoggerTest, FatalAbortsAfterOutput) {
  // The pattern is a regular expression looked for anywhere in the dying process's standard error,
  // hence the escaped asterisk.
  EXPECT_DEATH(tbkLogger::logMessage(TBK_LOG_FATAL, "boom"), "-\\*- boom");
  // The statement runs in a child process, so the callback set there never reaches this process's
  // logger.
  EXPECT_DEATH(
      {
        tbkLogger::setErrorCallback(fatalThroughCallback);
        tbkLogger::logMessage(TBK_LOG_FATAL, "boom");
      },
      "callback saw boom");
}

TEST_F(LoggerTest, FatalFlushesTheLogFileFirst) {
  ScratchDir dir;
  std::string path = dir.path("log.txt");
  // The child opens the file and aborts without closing it, so this process can read the lines
  // only if they were flushed before the abort.
  EXPECT_DEATH(
      {
        tbkLogger::openLogFile(path.c_str(), false);
        tbkLogger::logMessage(TBK_LOG_WARNING, "why it ends");
        tbkLogger::logMessage(TBK_LOG_FATAL, "boom");
      },
      "boom");
  EXPECT_EQ(maskTimes(readFile(path)),
            "-HH:MM:SS-W- why it ends\n-HH:MM:SS-*- boom\n");
}

void loggingCallback(const char* message) {
  received += std::string(message) + "|";
  // Logs at the very level whose callback is running. If the logger passed this on to the callback
  // again, the two would call each other without end.
  tbkLogger::logMessage(TBK_LOG_WARNING, std::string("nested ") + message);
}

TEST_F(LoggerTest, MessageFromInsideACallbackGoesToTheConsole) {
  tbkLogger::setWarningCallback(loggingCallback);
  Console console = logCaptured(TBK_LOG_WARNING, "outer");
  EXPECT_EQ(received, "outer|");
  EXPECT_EQ(console.err, "-W- nested outer\n");
  // The guard is only for the call's length.
  console = logCaptured(TBK_LOG_WARNING, "again");
  EXPECT_EQ(received, "outer|again|");
}

std::atomic<int> calls{0};
std::atomic<int> inside{0};
std::atomic<int> overlapped{0};
void countingCallback(const char* message) {
  // fetch_add() returns the count from before, so anything but 0 means that another call is still
  // under way. The nested message below does not come back into this function and so adds no
  // overlap.
  if (inside.fetch_add(1) != 0) overlapped += 1;
  calls += 1;
  // Every tenth message logs again from inside: that one goes to the console
  // of this thread only, never another thread's message.
  if (message[0] == '0') tbkLogger::logMessage(TBK_LOG_WARNING, "nested");
  inside -= 1;
}

TEST_F(LoggerTest, ThreadsLogAtOnceEachMessageOnceToTheCallback) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // These counters outlive a test, so a repeated run would start from old totals. `inside` needs
  // no reset, since each call takes back what it added.
  calls = 0;
  overlapped = 0;
  tbkLogger::setWarningCallback(countingCallback);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        // The text is a digit from "0" to "9"; "0", one message in ten, is what makes
        // countingCallback() log again.
        tbkLogger::logMessage(TBK_LOG_WARNING, std::to_string(i % 10));
        // Readers and writers of the set-up run beside the messages.
        if (i % 50 == 0) {
          // Puts back the callback just read, so the setting never changes and no message can miss
          // it, while getter and setter still run against the other threads' logging.
          tbkLogger::setWarningCallback(tbkLogger::getWarningCallback());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, kThreads * kEach);
  EXPECT_EQ(overlapped, 0);
  std::string nested;
  // 8 threads with 500 messages each give 4000 calls and 400 nested lines. Comparing the whole
  // text also catches torn lines and messages that went past the callback to the console.
  for (int i = 0; i < kThreads * kEach / 10; ++i) nested += "-W- nested\n";
  EXPECT_EQ(console, nested);
}

// Standard output and standard error sent to one file (2>&1): a line logged
// through logAfter() stands after the text put before it, though that text
// was still buffered, and before the text put after it.
TEST_F(LoggerTest, LogAfterFollowsTheBufferedTextInOneStream) {
  ScratchDir dir;
  const std::string path = dir.path("both.txt");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  // The stream gets a duplicate descriptor of its own, so closing it and closing `file` do not
  // collide. Duplicates share one file offset, so writes through either follow one another instead
  // of overwriting.
  std::FILE* out = ::fdopen(::dup(file), "w");
  ASSERT_NE(out, nullptr);
  const int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  // Text still pending for the real standard error has to leave before descriptor 2 points at the
  // file.
  std::fflush(stderr);
  ASSERT_EQ(::dup2(file, 2), 2);
  {
    ConsoleOut console(out);
    console.put("\n Processing scene label ");
    console.putInt(1);
    // The text before it has no line end, and logAfter() adds none: the marker follows "label 1"
    // directly in the expected file.
    logAfter(console, TBK_LOG_ERROR, "first");
    console.put("\nTotal folds\n");
    logAfter(console, TBK_LOG_WARNING, "second");
    logAfter(console, TBK_LOG_WARNING, "third");
    console.put("end");
  }
  // Flushed while descriptor 2 still leads to the file; after the next step the text would go to
  // the real standard error.
  std::fflush(stderr);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  std::fclose(out);
  ::close(file);
  EXPECT_EQ(readFile(path),
            "\n Processing scene label 1-E- first\n\nTotal folds\n"
            "-W- second\n-W- third\nend");
}

TEST(PrintableTest, ControlBytesAreWrittenAsHex) {
  // A lone 0xE9 is no UTF-8: escaped like a control byte.
  EXPECT_EQ(tbkPrintable("a\x1b[2Jb\x7f\tc\xe9"), "a\\x1B[2Jb\\x7F\\x09c\\xE9");
  // The length is given because a text made from the bare literal would end at the zero byte and
  // be empty.
  EXPECT_EQ(tbkPrintable(std::string("\0", 1)), "\\x00");
}

// C1 controls and bytes outside UTF-8 would reach a terminal raw: CSI
// (U+009B) alone clears a screen on many.
TEST(PrintableTest, C1ControlsAndBytesOutsideUtf8AreWrittenAsHex) {
  // The first row's text is written in two pieces because a hex escape takes in every hex digit
  // that follows, so the "2" would become part of it. In the row with "x" after a sequence cut
  // short, only the two stray bytes are escaped and the "x" is kept.
  static const struct {
    const char* text;
    const char* printable;
  } cases[] = {
      {"a\xc2\x9b"
       "2Jb",
       "a\\xC2\\x9B2Jb"},                            // CSI
      {"\xc2\x80\xc2\x9f", "\\xC2\\x80\\xC2\\x9F"},  // first and last C1
      {"caf\xc3\xa9 \xc2\xa0\xc2\xa9", "caf\xc3\xa9 \xc2\xa0\xc2\xa9"},  // kept
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5",
       "\xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x97\xa5"},
      {"\x9b[2J", "\\x9B[2J"},                       // a bare 8-bit CSI
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong "/"
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe2\x82", "\\xE2\\x82"},                    // cut short
      {"\xe2\x82x", "\\xE2\\x82x"},
      {"\xff\xfe", "\\xFF\\xFE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tbkPrintable(c.text), c.printable) << tbkPrintable(c.text);
  }
}

}  // namespace

}  // namespace tobrik
