/*
 * Text gathers in buffer_ until flush() hands it to the file; the first failure sets error_, which
 * turns later put() and flush() calls into no-ops.
 */
#include "base/consoleOut.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tobrik/tbkLogger.h"

namespace tobrik {

void ConsoleOut::putInt(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars always fits.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void ConsoleOut::flush() {
  if (file_ == nullptr || error_ != 0) return;
  // Cleared so that a stale errno is not taken for this failure's reason.
  errno = 0;
  if ((!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(),
                                       file_) != buffer_.size()) ||
      std::fflush(file_) != 0) {
    error_ = errno != 0 ? errno : EIO;
  }
  buffer_.clear();
}

void logAfter(ConsoleOut& out, int level, const std::string& message) {
  out.flush();
  if (tbkLogger::getLogLevel() >= level) tbkLogger::logMessage(level, message);
}

void warnIfConsoleFailed(ConsoleOut& out) {
  out.flush();
  if (out.error() == 0) return;
  // The flush inside logAfter() returns at once here, since error_ is set.
  logAfter(out, TBK_LOG_WARNING,
           std::string("cannot write to standard output: ") +
               std::strerror(out.error()) + "; progress lines stopped there");
}

}  // namespace tobrik
