// Reading a regular file whole, as the project's readers of a named input do
// (an internal header, never installed).  The file is opened without
// blocking and taken only when it is a regular file, so that a FIFO without
// a writer (or a device that waits on open) named by mistake is refused
// instead of stopping the caller for ever.
//
// Plain functions of their arguments: any thread may call them at any time,
// each with its own storage.
#ifndef TOBRIK_BASE_REGULARFILE_H_
#define TOBRIK_BASE_REGULARFILE_H_

#include <cstddef>
#include <functional>
#include <string>

#include "base/status.h"

namespace tobrik {

// What readRegularFile() says of a directory: the system's reason for
// reading one (EISDIR), or "not a regular file" as for a FIFO or a device.
enum class DirectoryProblem { isDirectory, notRegular };

// The storage readRegularFile() fills: grow(bytes, kept) returns room for at
// least `bytes` bytes that holds the first `kept` bytes given before.  It
// may throw (std::bad_alloc); the file is closed all the same.
using GrowStorage = std::function<char*(size_t bytes, size_t kept)>;

// Reads the regular file at `path` whole into the storage `grow` gives and
// sets `size` to its length.  Returns success, or the failure whose message
// is why not: the system's reason (strerror, with the errno as its code), or
// "not a regular file".  Callers name the file with Status::within().
Status readRegularFile(const std::string& path, DirectoryProblem directory,
                       const GrowStorage& grow, size_t& size);

// Reads the regular file at `path` whole into `bytes`.  Returns success, or
// why not, as the one above.
Status readRegularFile(const std::string& path, DirectoryProblem directory,
                       std::string& bytes);

// Sets `folder` to the current folder's absolute path.  Returns success, or
// the system's reason (strerror, with the errno as its code) when it cannot
// be had (removed, say).  Relative paths named in files are taken against it.
Status currentFolder(std::string& folder);

}  // namespace tobrik

#endif  // TOBRIK_BASE_REGULARFILE_H_
