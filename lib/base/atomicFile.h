// AtomicFile: writes a file whole or not at all.
//
// The bytes go into a temporary file beside the target, named
// "<target>.partial-XXXXXX" so that one left behind by a killed process shows
// what it is.  Only commit() puts it in place, by renaming it over the
// target; until then the target is exactly as it was, and a file that is
// discarded (or destroyed without commit) leaves nothing behind.
//
// A tool that writes several files as one result opens and closes each, and
// commits them only when all were written.  Through a symbolic link the file
// it names is replaced; a target that is a device or a pipe (/dev/stdout) is
// written in place, since it cannot be replaced.
#ifndef TOBRIK_BASE_ATOMICFILE_H_
#define TOBRIK_BASE_ATOMICFILE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "tobrikExport.h"

struct iovec;

class TOBRIK_EXPORT AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { discard(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;

  // Creates the temporary file for `target`.  Returns false, with error()
  // set, when it cannot be made (a missing directory, no permission) or when
  // `target` is a directory.
  bool open(const std::string& target);

  // Appends `size` bytes; returns false once any write failed (the first
  // error is kept).
  bool write(const char* data, size_t size);
  bool write(std::string_view text) { return write(text.data(), text.size()); }

  // Appends the `count` pieces in order, in as few system calls as the
  // kernel takes; returns false once any write failed.
  bool writePieces(const struct iovec* pieces, int count);

  // Closes the temporary file; returns false when it or an earlier write
  // failed.  The file stays temporary.
  bool close();

  // Closes when needed, then renames the temporary file over the target.
  // Returns false, leaving the target as it was, on any failure.
  bool commit();

  // Removes the temporary file, if there is one.
  void discard();

  // Returns the errno of the first failure, 0 when none.
  int error() const { return error_; }
  const std::string& target() const { return target_; }
  // Returns true when the target is a device or pipe, written in place.
  bool inPlace() const { return direct_; }

 private:
  std::string target_;
  std::string temporary_;  // empty when there is none
  std::string final_;      // what the rename replaces: the target, resolved
  int fd_ = -1;
  int error_ = 0;
  bool direct_ = false;  // a device or pipe, written in place
};

// Writes `bytes` as the whole file at `path`.  Returns 0, or the errno of the
// failure, leaving the file as it was.
TOBRIK_EXPORT int writeFileAtomically(const std::string& path,
                                      std::string_view bytes);

#endif  // TOBRIK_BASE_ATOMICFILE_H_
