// The one whole-file reader of the project's named inputs (image files and
// fingerprint files), so that every one of them refuses a FIFO or a device
// the same way rather than waiting on it.
#include "base/regularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tobrik {

Status readRegularFile(const std::string& path, DirectoryProblem directory,
                       const GrowStorage& grow, size_t& size) {
  size = 0;
  // Without O_NONBLOCK, open() of a FIFO waits for a writer; a regular
  // file's reads are not affected by it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::systemReason(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status;
  if (::fstat(fd, &status) != 0) return Status::systemReason(errno);
  if (S_ISDIR(status.st_mode) && directory == DirectoryProblem::isDirectory) {
    return Status::systemReason(EISDIR);
  }
  if (!S_ISREG(status.st_mode)) {
    return Status::failure("not a regular file");
  }
  // The size is a first guess: a file that grows meanwhile is read to its
  // end.  The byte past it lets the first read see the end of the file.
  size_t room = static_cast<size_t>(status.st_size) + 1;
  char* data = grow(room, 0);
  size_t have = 0;
  for (;;) {
    if (have == room) {
      room = 2 * have;
      data = grow(room, have);
    }
    const ssize_t got = ::read(fd, data + have, room - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::systemReason(errno);
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  size = have;
  return Status();
}

Status readRegularFile(const std::string& path, DirectoryProblem directory,
                       std::string& bytes) {
  bytes.clear();
  size_t size = 0;
  // resize() keeps what the string holds, which is what grow() must keep.
  const Status read = readRegularFile(
      path, directory,
      [&bytes](size_t room, size_t) {
        bytes.resize(room);
        return bytes.data();
      },
      size);
  bytes.resize(size);
  return read;
}

Status currentFolder(std::string& folder) {
  // A buffer that grows: the current folder has no length limit that a
  // fixed one would hold for sure.
  folder.assign(256, '\0');
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      const int code = errno;
      folder.clear();
      return Status::systemReason(code);
    }
    folder.assign(folder.size() * 2, '\0');
  }
  folder.resize(std::strlen(folder.c_str()));
  return Status();
}

}  // namespace tobrik
