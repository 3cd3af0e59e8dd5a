// AtomicFile: writes a file whole or not at all, also across a stop signal
// and a power loss.
//
// The bytes go into a temporary file beside the target, named
// ".tobrik-partial-<writer tag>-<process id>-XXXXXX" (see writerTag()):
// hidden, never ending in a name a reader takes for an output, and of a
// length that does not depend on the target, so that a target name of up to
// 255 bytes still fits.  Only commit() puts it in place: the file is
// synced, renamed over the target, and the directory synced; until then the
// target is exactly as it was, and a file that is discarded (or destroyed
// without commit) leaves nothing behind.  The replacement keeps the mode of
// the file it replaces (and its owner, where the system allows); a new file
// gets the mode the umask gives.
//
// A symbolic link is written through: the file it names is replaced (the
// link stays), and a dangling link gets its target created.  A target that
// is a device or a pipe (/dev/stdout) is written in place, since it cannot
// be replaced.
//
// Every temporary file of the process is known to one registry, so that
// catchStopSignals() can remove them all when SIGINT or SIGTERM comes, and
// the first open() in a directory removes the temporary files there whose
// writing process is gone (killed with SIGKILL, or by a power loss): those of
// this host and process id namespace whose process no longer exists, and
// those of other hosts or namespaces (a shared disk, another container),
// whose processes cannot be seen from here, only once unchanged for a day.  A
// tool that writes several files as one result closes each, then puts them in
// place together with commitAll(), which a stop signal never interrupts.
//
// One AtomicFile is used by one thread at a time; different ones may be
// written, committed and discarded on different threads at once.
#ifndef TOBRIK_BASE_ATOMICFILE_H_
#define TOBRIK_BASE_ATOMICFILE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct iovec;

namespace tobrik {

class AtomicFile {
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

  // Syncs and closes the temporary file; returns false when that or an
  // earlier write failed.  The file stays temporary.
  bool close();

  // Closes when needed, then renames the temporary file over the target and
  // syncs the directory.  Returns false, leaving the target as it was, on
  // any failure before the rename (a failed sync of the directory after it
  // is reported too).
  bool commit();

  // Commits files[0..count) as one result: a stop signal that comes once
  // the first rename may have begun waits until the last is done (and the
  // directories are synced), then ends the process.  The renames are made
  // under an exclusive lock on the directory of the first file, so that two
  // processes committing sets that begin there (two runs onto one result)
  // put theirs in place one whole set after the other; the second waits.
  // Returns the index of the first file that failed (its error() says why; the
  // files before it are in place, the later ones not), or `count`.
  static size_t commitAll(AtomicFile* files, size_t count);

  // Removes the temporary file, if there is one.
  void discard();

  // Returns the errno of the first failure, 0 when none.
  int error() const { return error_; }
  // Returns success, or the first failure as "<action> <target>: <reason>"
  // (action such as "cannot write image sequence").
  Status status(std::string_view action) const;
  const std::string& target() const { return target_; }
  // Returns true when the target is a device or pipe, written in place.
  bool inPlace() const { return direct_; }

 private:
  std::string target_;
  std::string temporary_;  // empty when there is none
  std::string final_;      // what the rename replaces: the target, resolved
  // Renames the closed temporary file over final_; false on failure.
  bool place();
  int fd_ = -1;
  int error_ = 0;
  bool direct_ = false;  // a device or pipe, written in place
};

// Returns the tag that the temporary names of this process carry:
// "<host>.<boot>.<namespace>", the host name (its first 32 bytes, anything
// but letters, digits, "-" and "_" made "_"), the first 8 characters of the
// kernel's boot id and the inode of the process id namespace.  Processes of
// one tag see each other's process ids.  Never fails (what cannot be read
// is "0").
const std::string& writerTag();

// Returns the start of this process's temporary names:
// ".tobrik-partial-<writer tag>-<process id>".
std::string temporaryPrefix();

// Makes the directory `path` (mkdir with 0777, less the umask) for a result
// still being written: a stop signal (see catchStopSignals()) removes it
// again after the temporary files, when it is then empty, so never once a
// file was put in place in it.  Returns success, or "cannot
// create <what> <path>: <reason>" with mkdir's errno as the code (EEXIST for
// one that was there, which is left alone).
Status makeResultDirectory(const std::string& path, std::string_view what);

// Writes `bytes` as the whole file at `path`, `what` being what the file is
// ("fold label file").  Returns success, or "cannot write <what> <path>:
// <reason>" with the errno of the failure, leaving the file as it was.
Status writeFileAtomically(const std::string& path, std::string_view what,
                           std::string_view bytes);

// One file of a result written as a whole: where it goes, what it is
// ("fold label file"; empty: nothing said) and its bytes.
struct ResultFile {
  std::string path;
  std::string_view what;
  std::string_view bytes;
};

// Writes `files` to temporaries, then puts them all in place together
// (commitAll()).  Returns success, or "cannot write <what> <path>:
// <reason>" for the first that failed, leaving every file as it was when
// the failure came before the renames.
Status writeFilesAtomically(const std::vector<ResultFile>& files);

// Makes SIGINT and SIGTERM end the process as they would, but only after
// every temporary file of every AtomicFile is removed, and never in the
// middle of commitAll().  A signal ignored when this is called stays
// ignored.  Later calls do nothing.  Returns false when the signals cannot be
// caught (no thread can be started to handle them), leaving them as they were.
bool catchStopSignals();

}  // namespace tobrik

#endif  // TOBRIK_BASE_ATOMICFILE_H_
