// Status: what one of the project's own fallible functions gives back.  It
// is success, or a failure with the message a tool prints after "-E- " (it
// names the file, the argument and the problem) and, for a system call that
// failed, the errno it failed with, so that a caller can tell one failure
// from another (EEXIST from the rest) without reading the message.
//
// The library's public functions keep their own shapes (tbkLoadStatus,
// bool and a log line); Status is what the layers under the tools share.
//
// A Status is a plain value: copies may be used on any thread, one object
// by one thread at a time.
#ifndef TOBRIK_BASE_STATUS_H_
#define TOBRIK_BASE_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace tobrik {

class Status {
 public:
  // Success.
  Status() = default;

  // Returns a failure whose message is `message` (not empty).
  static Status failure(std::string message);

  // Returns the failure of a system call on the file at `path`:
  // "<action> <path>: <the system's reason for code>", the path made
  // printable, such as "cannot write fold label file out.txt: No space
  // left on device"; code() is `code`.
  static Status systemFailure(std::string_view action, const std::string& path,
                              int code);

  // Returns the failure of a system call whose caller names the file with
  // within(): the system's reason for `code` as the message ("No such file
  // or directory"); code() is `code`.
  static Status systemReason(int code);

  bool ok() const { return message_.empty(); }
  explicit operator bool() const { return ok(); }

  // Returns the message; empty for success.
  const std::string& message() const { return message_; }

  // Returns the errno of a system failure; 0 for success and other failures.
  int code() const { return code_; }

  // Returns this failure with "<context>: " before its message (the code is
  // kept); success stays success.
  Status within(std::string_view context) const;

 private:
  Status(std::string message, int code)
      : message_(std::move(message)), code_(code) {}

  std::string message_;
  int code_ = 0;
};

}  // namespace tobrik

#endif  // TOBRIK_BASE_STATUS_H_
