/*
 * Builds failure messages from the inside out: a static function makes the first text, and each
 * within() puts its context in front.
 */
#include "base/status.h"

#include <cstring>
#include <utility>

#include "tobrik/tbkLogger.h"

namespace tobrik {

Status Status::failure(std::string message) {
  // An empty message would read as success.
  if (message.empty()) message = "failed";
  return Status(std::move(message), 0);
}

Status Status::systemFailure(std::string_view action, const std::string& path,
                             int code) {
  std::string message(action);
  message += ' ';
  // Only the path is escaped; `action` goes in as given.
  message += tbkPrintable(path);
  message += ": ";
  message += std::strerror(code);
  return Status(std::move(message), code);
}

Status Status::systemReason(int code) {
  return Status(std::strerror(code), code);
}

Status Status::within(std::string_view context) const {
  // Success is the empty message, so adding a prefix would turn it into a failure.
  if (ok()) return *this;
  std::string message(context);
  message += ": ";
  message += message_;
  return Status(std::move(message), code_);
}

}  // namespace tobrik
