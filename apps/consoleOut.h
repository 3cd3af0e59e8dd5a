// ConsoleOut: the tool's one buffered path to standard output.
//
// Every progress piece of a run goes through one ConsoleOut, so pieces appear
// in program order however they were formatted, and a million progress lines
// cost a few large writes.  Call flush() before anything else writes to the
// same stream (the logger, for one).  A ConsoleOut made without a file
// collects the text in memory instead, for tests.
#ifndef TOBRIK_APPS_CONSOLEOUT_H_
#define TOBRIK_APPS_CONSOLEOUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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
    buffer_.append(text.data(), text.size());
    if (file_ != nullptr && buffer_.size() >= kFlushSize) flush();
  }
  // Writes `value` in plain decimal ("-1", "42").
  void putInt(int64_t value);

  // Writes out what is buffered and flushes the file.  No effect in memory.
  void flush();

  // Returns what a ConsoleOut without a file collected.
  const std::string& text() const { return buffer_; }

 private:
  static constexpr size_t kFlushSize = 1 << 16;
  std::FILE* file_ = nullptr;
  std::string buffer_;
};

#endif  // TOBRIK_APPS_CONSOLEOUT_H_
