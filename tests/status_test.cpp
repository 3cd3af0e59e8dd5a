/*
 * Pins down what a Status reports after success, a plain failure, a failed system call and added
 * context: its truth value, its message and its code.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tobrik {
namespace {

TEST(StatusTest, SuccessFailureAndContext) {
  const Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.message(), "");
  EXPECT_EQ(fine.code(), 0);
  EXPECT_TRUE(fine.within("no report made").ok()) << "success stays success";

  // Context goes in front of the message and keeps the code: the last case still gives EACCES
  // after within().
  static const struct {
    Status status;
    const char* message;
    // Code 0 occurs for success and also for failures without an errno, so ok() or the bool
    // conversion, not code(), tells them apart.
    int code;
  } cases[] = {
      {Status::failure("fold count -4 is negative"),
       "fold count -4 is negative", 0},
      // A failure never reads as success, whatever it was given.
      {Status::failure(""), "failed", 0},
      // The path is made printable as every path in a message is.
      {Status::systemFailure("cannot write fold label file", "a\x1b[2Jb.txt",
                             ENOSPC),
       "cannot write fold label file a\\x1B[2Jb.txt: No space left on device",
       ENOSPC},
      {Status::systemFailure("cannot create fold directory", "out/fold1",
                             EACCES)
           .within("no fold sets made"),
       "no fold sets made: cannot create fold directory out/fold1: Permission "
       "denied",
       EACCES},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.message;
    EXPECT_FALSE(static_cast<bool>(c.status)) << c.message;
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.code(), c.code) << c.message;
  }
}

}  // namespace
}  // namespace tobrik
