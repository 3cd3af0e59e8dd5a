/*
 * Formats integers into the shared text buffer and empties that buffer into the file.
 */
#include "consoleOut.h"

#include <charconv>

void ConsoleOut::putInt(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

void ConsoleOut::flush() {
  if (file_ == nullptr) return;
  if (!buffer_.empty()) {
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
  }
  std::fflush(file_);
}
