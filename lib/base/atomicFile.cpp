#include "base/atomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tobrik {

namespace {

// Creates a new file at `name`, whose last six characters are replaced by
// random letters and digits until the name is free, with mode 0666 less the
// umask, as a plain open() would make it.  (mkstemp makes 0600, and reading
// the umask to correct that means changing it for the whole process for a
// moment, which another thread creating a file would see.)  Returns the
// descriptor, or -1 with errno set.
int createUnique(std::string& name) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}() ^
                                      static_cast<uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint64_t bits = random();
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Temporary names are this, the writer's tag (writerTag()), "-", its
// process id, "-" and six random characters.  The length does not depend on
// the target; the tag and the process id are what tell a later run whether
// the writer is gone.
constexpr char kTemporaryPrefix[] = ".tobrik-partial-";
constexpr size_t kPrefixLength = sizeof kTemporaryPrefix - 1;

// The most bytes of the host name a tag keeps.
constexpr size_t kHostInTag = 32;

// Returns the first line of a small file, empty when it cannot be read.
std::string firstLineOf(const char* path) {
  char text[128];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return {};
  std::string line(text, static_cast<size_t>(got));
  return line.substr(0, line.find('\n'));
}

// Returns "<host>.<boot>.<pid namespace>": the host name (at most
// kHostInTag bytes, anything but letters, digits, "-" and "_" made "_"),
// the first 8 characters of the kernel's boot id and the inode of the
// process id namespace.  A process id means the same process only to
// processes of one tag: another host's writers (on a shared disk) and those
// of another container are never visible, so their files must not be taken
// for ones whose writer is gone.
std::string computeWriterTag() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string tag;
  for (const char* c = host; *c != '\0' && tag.size() < kHostInTag; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                       (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
    tag += plain ? *c : '_';
  }
  if (tag.empty()) tag = "_";
  std::string boot = firstLineOf("/proc/sys/kernel/random/boot_id");
  boot.resize(std::min<size_t>(boot.size(), 8));
  struct stat space;
  const unsigned long long spaceId =
      ::stat("/proc/self/ns/pid", &space) == 0 ? space.st_ino : 0;
  return tag + "." + (boot.empty() ? "0" : boot) + "." +
         std::to_string(spaceId);
}

// A temporary name of ours, taken apart.
struct TemporaryName {
  std::string_view tag;  // empty: a name of an earlier version, without one
  pid_t writer = 0;      // 0: not a temporary name of ours
};

// Returns the tag and process id in a temporary name of ours, or a writer
// of 0 for any other name.  Names of an earlier version
// (".tobrik-partial-<pid>-XXXXXX") have no tag.
TemporaryName temporaryName(std::string_view name) {
  TemporaryName parsed;
  if (name.substr(0, kPrefixLength) != kTemporaryPrefix) return parsed;
  name.remove_prefix(kPrefixLength);
  if (name.size() < 9 || name[name.size() - 7] != '-') return parsed;
  name.remove_suffix(7);
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
    --digits;
  }
  const size_t count = name.size() - digits;
  if (count == 0 || count > 10 || (digits > 0 && name[digits - 1] != '-')) {
    return parsed;
  }
  long long pid = 0;
  for (size_t i = digits; i < name.size(); ++i)
    pid = pid * 10 + (name[i] - '0');
  if (pid <= 0 || pid > 0x7fffffff) return parsed;
  // All digits: a name of an earlier version; "-<pid>", with an empty tag,
  // is no name of ours.
  if (digits == 1) return parsed;
  if (digits > 1) parsed.tag = name.substr(0, digits - 1);
  parsed.writer = static_cast<pid_t>(pid);
  return parsed;
}

// How old a temporary of another host or namespace must be before it is
// taken for one whose writer is gone: every writer appends as it goes, so a
// day without a change is no writer still at work.
constexpr time_t kForeignTemporaryAge = 24 * 60 * 60;

// The temporary files of the process and the state of a stop.
//
// A signal handler may not take a lock or free memory, so the handler only
// writes the signal's number into a pipe; a thread of its own reads it and
// does the stop as ordinary code: it takes the lock (so no temporary file is
// half-registered and no rename is half-done), waits for any commitAll() to
// end, removes every registered file and ends the process while still
// holding the lock, so that nothing is made or renamed after the removal.
// Whatever thread the kernel runs the handler on, the registry is never
// touched from signal context.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<std::string> temporaries;
  // Made by makeResultDirectory(), in order; removed on a stop when empty.
  std::vector<std::string> directories;
  int committing = 0;  // commitAll() calls between their first and last rename
  bool stopping = false;

  std::mutex sweptMutex;
  std::unordered_set<std::string> swept;  // directories cleared of stale files
};

// Never destroyed: the signal thread may use it while the process exits.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

// Called with the registry's lock held once a stop has begun: the thread
// waits there until the process ends.
[[noreturn]] void waitForTheEnd(std::unique_lock<std::mutex>& lock) {
  std::condition_variable never;
  for (;;) never.wait(lock);
}

[[noreturn]] void stopForSignal(int signal) {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  r.stopping = true;
  // A result being put in place is finished first: it is renames only, and
  // a half-renamed set of files is the one state worse than either.
  r.changed.wait(lock, [&] { return r.committing == 0; });
  for (const std::string& path : r.temporaries) ::unlink(path.c_str());
  // Innermost last made, first removed; rmdir leaves any that holds a file.
  for (auto dir = r.directories.rbegin(); dir != r.directories.rend(); ++dir) {
    ::rmdir(dir->c_str());
  }
  // End as the signal would have ended the process, so that a calling shell
  // sees the signal (and stops a loop on Ctrl-C), not a plain exit status.
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

int stopPipe = -1;  // the writing end, for the handler

void onStopSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Non-blocking: a pipe full of earlier signals loses nothing that counts.
  if (::write(stopPipe, &number, 1) < 0) {
  }
  errno = saved;
}

// Returns the directory that holds `path`: "." for a bare name, "/" for a
// name right under the root.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : path.substr(0, slash);
}

// Syncs the directory `dir`; returns 0 or the errno.  File systems that
// cannot sync a directory (EINVAL) count as done.
int syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return failure;
}

// An exclusive lock (flock) on a directory, held while the object lives;
// waits while another process holds it.  Where the file system has no such
// locks (some network file systems) the object holds none, and the commit
// goes on as without it.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

// Removes, once per directory and process, the temporary files in `dir`
// whose writer is gone: those of this tag whose process no longer exists (a
// live writer, that kill() finds or finds is not ours to signal, keeps its
// files; a process id that was reused errs on the side of keeping), and
// those of another tag (another host, another namespace, an earlier
// version) unchanged for kForeignTemporaryAge.
void removeStaleTemporaries(const std::string& dir) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.sweptMutex);
    if (!r.swept.insert(dir).second) return;
  }
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  const pid_t self = ::getpid();
  const std::string& ours = writerTag();
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(handle)) {
    const TemporaryName name = temporaryName(entry->d_name);
    if (name.writer == 0) continue;
    if (name.tag == ours) {
      if (name.writer == self) continue;
      if (::kill(name.writer, 0) == 0 || errno != ESRCH) continue;
    } else {
      struct stat info;
      if (::fstatat(::dirfd(handle), entry->d_name, &info,
                    AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) ||
          now - info.st_mtime < kForeignTemporaryAge) {
        continue;
      }
    }
    ::unlinkat(::dirfd(handle), entry->d_name, 0);
  }
  ::closedir(handle);
}

// Follows symbolic links from `path` to the name a write through it
// reaches: an existing file that is no link (`exists`, with `info`), or a
// missing name that a dangling link points at.  Relative links are taken
// from the link's own directory, as the kernel takes them.  Returns 0 or the
// errno (ELOOP after 40 links, as the kernel counts).
int resolveLinks(std::string& path, struct stat& info, bool& exists) {
  for (int links = 0;; ++links) {
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return errno;
      exists = false;
      return 0;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      return 0;
    }
    if (links == 40) return ELOOP;
    std::string next(static_cast<size_t>(info.st_size) + 256, '\0');
    ssize_t length = ::readlink(path.c_str(), next.data(), next.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) == next.size()) return ENAMETOOLONG;
    next.resize(static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (next.empty()) return ENOENT;
    if (next[0] != '/' && slash != std::string::npos) {
      next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
}

}  // namespace

const std::string& writerTag() {
  static const std::string tag = computeWriterTag();
  return tag;
}

std::string temporaryPrefix() {
  return kTemporaryPrefix + writerTag() + "-" + std::to_string(::getpid());
}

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
  bool exists = false;
  if ((error_ = resolveLinks(where, info, exists)) != 0) return false;
  if (exists && S_ISDIR(info.st_mode)) {
    error_ = EISDIR;
    return false;
  }
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe (/dev/stdout, a FIFO) cannot be replaced, only
    // written; renaming over it would put a plain file in its place.
    int fd = ::open(where.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    fd_ = fd;
    direct_ = true;
    return true;
  }
  const size_t slash = where.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : where.substr(0, slash + 1);
  removeStaleTemporaries(dir);
  std::string name =
      (slash == std::string::npos ? "" : dir) + temporaryPrefix() + "-XXXXXX";
  {
    // Made and registered under one lock, so that a stop finds every file
    // that exists; once a stop has begun, nothing new is made.
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.stopping) waitForTheEnd(lock);
    int fd = createUnique(name);
    if (fd < 0) {
      error_ = errno;
      return false;
    }
    r.temporaries.insert(name);
    fd_ = fd;
  }
  temporary_ = std::move(name);
  final_ = std::move(where);
  if (exists) {
    // The replacement is the same file to its users: same owner where the
    // system lets us (root), same permissions.  The owner comes first, as
    // changing it clears the set-id bits.
    if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
      if (::fchown(fd_, info.st_uid, info.st_gid) != 0) {
        // Not ours to give away: the file becomes the writer's.
      }
    }
    if (::fchmod(fd_, info.st_mode & 07777) != 0) error_ = errno;
  }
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
    // Synced before it can be renamed: otherwise a power loss after the
    // rename could leave the new name with no bytes, or only some.
    if (!direct_ && error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (temporary_.empty() && !direct_ && error_ == 0) error_ = EBADF;
  return error_ == 0;
}

bool AtomicFile::place() {
  Registry& r = registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  // Outside commitAll(), a stop that has begun removes the file instead.
  if (r.stopping && r.committing == 0) waitForTheEnd(lock);
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
    error_ = errno;
    return false;
  }
  r.temporaries.erase(temporary_);
  temporary_.clear();
  return true;
}

bool AtomicFile::commit() {
  if (!close()) return false;
  if (direct_) return true;
  if (!place()) return false;
  error_ = syncDirectory(directoryOf(final_));
  return error_ == 0;
}

size_t AtomicFile::commitAll(AtomicFile* files, size_t count) {
  // Another process committing a set that starts in the same directory (a
  // second run onto the same report name) puts its files in place before or
  // after these, never between them.  Taken before the commit counts as
  // begun, so that a stop signal while it waits ends the run at once.
  std::optional<DirectoryLock> locked;
  for (size_t i = 0; i < count && !locked; ++i) {
    if (!files[i].direct_ && !files[i].final_.empty()) {
      locked.emplace(directoryOf(files[i].final_));
    }
  }
  Registry& r = registry();
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.stopping) waitForTheEnd(lock);
    ++r.committing;
  }
  size_t failed = count;
  for (size_t i = 0; i < count && failed == count; ++i) {
    AtomicFile& file = files[i];
    if (!file.close()) {
      failed = i;
    } else if (!file.direct_ && !file.place()) {
      failed = i;
    }
  }
  if (failed == count) {
    // One sync per directory, after all renames, however many of its files
    // were renamed.
    std::set<std::string> synced;
    for (size_t i = 0; i < count && failed == count; ++i) {
      if (files[i].direct_) continue;
      const std::string dir = directoryOf(files[i].final_);
      if (!synced.insert(dir).second) continue;
      if ((files[i].error_ = syncDirectory(dir)) != 0) failed = i;
    }
  }
  std::unique_lock<std::mutex> lock(r.mutex);
  --r.committing;
  r.changed.notify_all();
  // A stop that came during the renames ends the process now they are done.
  if (r.stopping) waitForTheEnd(lock);
  return failed;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ::unlink(temporary_.c_str());
    r.temporaries.erase(temporary_);
    temporary_.clear();
  }
}

Status AtomicFile::status(std::string_view action) const {
  if (error_ == 0) return Status();
  return Status::systemFailure(action, target_, error_);
}

Status makeResultDirectory(const std::string& path, std::string_view what) {
  Registry& r = registry();
  // Made and registered under one lock, as the temporary files are, so that
  // a stop removes every directory that exists.
  std::unique_lock<std::mutex> lock(r.mutex);
  if (r.stopping) waitForTheEnd(lock);
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int failure = errno;
    lock.unlock();
    return Status::systemFailure("cannot create " + std::string(what), path,
                                 failure);
  }
  r.directories.push_back(path);
  return Status();
}

Status writeFileAtomically(const std::string& path, std::string_view what,
                           std::string_view bytes) {
  AtomicFile file;
  if (file.open(path) && file.write(bytes) && file.commit()) return Status();
  return file.status("cannot write " + std::string(what));
}

Status writeFilesAtomically(const std::vector<ResultFile>& results) {
  auto action = [](const ResultFile& r) {
    return r.what.empty() ? std::string("cannot write")
                          : "cannot write " + std::string(r.what);
  };
  std::vector<AtomicFile> files(results.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].open(results[i].path) || !files[i].write(results[i].bytes) ||
        !files[i].close()) {
      return files[i].status(action(results[i]));
    }
  }
  // All or none, also when a stop signal comes between the renames.
  const size_t failed = AtomicFile::commitAll(files.data(), files.size());
  if (failed < files.size())
    return files[failed].status(action(results[failed]));
  return Status();
}

bool catchStopSignals() {
  static bool caught = [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const int reading = ends[0];
    try {
      std::thread([reading] {
        for (;;) {
          unsigned char signal = 0;
          ssize_t got = ::read(reading, &signal, 1);
          if (got == 1) stopForSignal(signal);
          if (got < 0 && errno == EINTR) continue;
          return;
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to stop with: the signals keep their default action, and
      // what they leave is removed by the next run in the same directory.
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    stopPipe = ends[1];
    for (int signal : {SIGINT, SIGTERM}) {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      if (::sigaction(signal, nullptr, &action) == 0 &&
          action.sa_handler == SIG_IGN) {
        continue;  // ignored by the caller (nohup, a background job)
      }
      std::memset(&action, 0, sizeof action);
      action.sa_handler = onStopSignal;
      sigemptyset(&action.sa_mask);
      // Restarted, so that the tool's own reads and writes go on unbroken
      // while the stop thread takes over.
      action.sa_flags = SA_RESTART;
      ::sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  return caught;
}

}  // namespace tobrik
