// The check every tool makes before it reads or writes anything: that no
// output it is about to write is one of its inputs, which replacing the
// output would destroy (`makeFoldLabels seq.xml seq.xml`).
//
// Files are compared by identity (device and inode, symbolic links
// resolved), so that another name, a link or a hard link to an input is
// caught as well as the same text.  Only a regular file is ever replaced by
// an output: an output that does not exist yet, or a device or pipe (written
// in place, as /dev/stdout), is never an input.
//
// The functions only look at the file system; they may be called from any
// thread.
#ifndef TOBRIK_APPS_COMMON_OUTPUTCHECK_H_
#define TOBRIK_APPS_COMMON_OUTPUTCHECK_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Returns the identity of what `path` names, links resolved; none when it
// cannot be looked at (it does not exist, a dangling link, no permission).
std::optional<FileIdentity> identityOf(const std::string& path);

// Returns the identity of the regular file that writing `path` would
// replace; none when there is no such file.
std::optional<FileIdentity> replacedFileOf(const std::string& path);

// Returns the failure "<output> is the input <input>" (printable) for the
// first of `outputs` that is one of `inputs`, or success when none is.  The
// inputs are looked at once, so many outputs cost one look each.
Status outputOnInput(const std::vector<std::string>& outputs,
                     const std::vector<std::string>& inputs);

// Returns the failure "<output> is the input <image path>" for the first of
// `outputs` that is an image of `images`, or success when none is.  Costs
// no look at an image: an output that does not exist yet is none of them,
// and an existing one is looked at once and compared with the images of its
// file name only (a hard link under another name is not caught).
Status outputOnImage(const std::vector<std::string>& outputs,
                     const tbkImageSequence& images);

// Returns that failure's message for an output and the input it is.
std::string outputIsInputText(const std::string& output,
                              const std::string& input);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_OUTPUTCHECK_H_
