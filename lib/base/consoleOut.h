// ConsoleOut: a tool's one buffered path to standard output.
//
// Every progress piece of a run goes through one ConsoleOut, so pieces appear
// in program order however they were formatted, and a million progress lines
// cost a few large writes.  Anything else that writes to the same terminal
// (the logger) must come after the buffered text: log through logAfter(),
// which flushes first.  A ConsoleOut made without a file collects the text in
// memory instead, for tests.
//
// Progress never decides a run: when a write to the file fails (a closed
// pipe, a full disk), the ConsoleOut keeps the reason, drops everything after
// it, and the tool finishes its job and reports the reason once at the end.
#ifndef TOBRIK_BASE_CONSOLEOUT_H_
#define TOBRIK_BASE_CONSOLEOUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tobrik {

class ConsoleOut {
 public:
  // Collects everything in memory; see text().
  ConsoleOut() = default;
  // Passes the text on to `file` whenever the buffer fills, and on flush().
  explicit ConsoleOut(std::FILE* file) : file_(file) {}
  ~ConsoleOut() { flush(); }
  ConsoleOut(const ConsoleOut&) = delete;
  ConsoleOut& operator=(const ConsoleOut&) = delete;

  void put(std::string_view text) {
    if (error_ != 0) return;
    buffer_.append(text.data(), text.size());
    if (file_ != nullptr && buffer_.size() >= kFlushSize) flush();
  }
  // Writes `value` in plain decimal ("-1", "42").
  void putInt(int64_t value);

  // Writes out what is buffered and flushes the file.  No effect in memory.
  void flush();

  // Returns the errno of the first failed write to the file, 0 when none.
  int error() const { return error_; }

  // Returns what a ConsoleOut without a file collected.
  const std::string& text() const { return buffer_; }

 private:
  static constexpr size_t kFlushSize = 1 << 16;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  int error_ = 0;
};

// Flushes `out`, then logs `message` at `level` when the level is admitted.
void logAfter(ConsoleOut& out, int level, const std::string& message);

// Logs, as a warning, why standard output stopped, when `out` failed.
void warnIfConsoleFailed(ConsoleOut& out);

}  // namespace tobrik

#endif  // TOBRIK_BASE_CONSOLEOUT_H_
