#include "atomicFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace {

// The mode a plain open(O_CREAT, 0666) would give; mkstemp makes 0600.
mode_t creationMode() {
  static const mode_t mode = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      direct_(other.direct_) {
  other.temporary_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    other.temporary_.clear();
    final_ = std::move(other.final_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    direct_ = other.direct_;
  }
  return *this;
}

bool AtomicFile::open(const std::string& target) {
  discard();
  target_ = target;
  error_ = 0;
  direct_ = false;
  std::string where = target;
  struct stat info;
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      error_ = EISDIR;
      return false;
    }
    if (!S_ISREG(info.st_mode)) {
      // A device or a pipe (/dev/stdout, a FIFO) cannot be replaced, only
      // written; renaming over it would put a plain file in its place.
      int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        return false;
      }
      fd_ = fd;
      direct_ = true;
      return true;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      where = real;
      std::free(real);
    }
  }
  std::string name = where + ".partial-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  fd_ = fd;
  temporary_ = std::move(name);
  final_ = std::move(where);
  if (::fchmod(fd_, creationMode()) != 0) error_ = errno;
  return error_ == 0;
}

bool AtomicFile::write(const char* data, size_t size) {
  if (fd_ < 0 && error_ == 0) error_ = EBADF;
  while (size > 0 && error_ == 0) {
    ssize_t done = ::write(fd_, data, size);
    if (done < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return error_ == 0;
}

bool AtomicFile::writePieces(const struct iovec* pieces, int count) {
  if (fd_ < 0 && error_ == 0) error_ = EBADF;
  // Partial writes are resumed from a private copy of the list.
  iovec batch[64];
  while (count > 0 && error_ == 0) {
    int n = count < 64 ? count : 64;
    std::copy(pieces, pieces + n, batch);
    iovec* next = batch;
    int left = n;
    while (left > 0 && error_ == 0) {
      ssize_t done = ::writev(fd_, next, left);
      if (done < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      size_t rest = static_cast<size_t>(done);
      while (left > 0 && rest >= next->iov_len) {
        rest -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + rest;
        next->iov_len -= rest;
      }
    }
    pieces += n;
    count -= n;
  }
  return error_ == 0;
}

bool AtomicFile::close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (temporary_.empty() && !direct_ && error_ == 0) error_ = EBADF;
  return error_ == 0;
}

bool AtomicFile::commit() {
  if (!close()) return false;
  if (direct_) return true;
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
    error_ = errno;
    return false;
  }
  temporary_.clear();
  return true;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

int writeFileAtomically(const std::string& path, std::string_view bytes) {
  AtomicFile file;
  if (file.open(path) && file.write(bytes) && file.commit()) return 0;
  return file.error();
}
