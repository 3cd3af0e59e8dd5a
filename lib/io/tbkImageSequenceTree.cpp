// Filling a sequence from a directory tree of image files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "io/directoryReader.h"
#include "tobrik/tbkImageSequence.h"

const std::vector<std::string>& tbkDefaultImageExtensions() {
  static const std::vector<std::string> extensions = {
      "png",  "jpg",  "jpeg", "jpe", "bmp", "dib", "tif",
      "tiff", "webp", "jp2",  "pbm", "pgm", "ppm", "pnm",
      "pxm",  "pfm",  "sr",   "ras", "exr", "hdr", "pic"};
  return extensions;
}

namespace tobrik {

namespace {

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

DirectoryReader& installedReader() {
  static DirectoryReader reader;
  return reader;
}

// Ancestors of the directory being listed that keep a descriptor, besides
// the top: enough that a walk down and back up rarely reopens one, few
// enough that any descriptor limit a process runs under is far away.
constexpr size_t kOpenAncestors = 16;

bool sameFile(int fd, dev_t device, ino_t inode) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_dev == device &&
         info.st_ino == inode;
}

// Walks the tree depth first on a stack of its own, so that the depth of a
// tree costs memory, never call stack.  Each directory is read whole before
// any of its subdirectories; its subdirectories are then opened relative to
// its descriptor.  Only the top and the last kOpenAncestors directories on
// the stack hold one; the others are opened again when the walk comes back
// to them, through ".." of the child just finished (checked to be the same
// directory), or else name by name down from the nearest open one.
class TreeWalk {
 public:
  TreeWalk(tbkTreeScan& scan, tbkImageSequence& found, std::string top)
      : scan_(scan),
        found_(found),
        top_(std::move(top)),
        reader_(installedReader() ? installedReader() : readDirectoryEntries) {
    const auto& wanted =
        scan.extensions.empty() ? tbkDefaultImageExtensions() : scan.extensions;
    for (const std::string& e : wanted) counts_.emplace(lowerAscii(e), 0);
  }
  ~TreeWalk() {
    for (Frame& frame : stack_) {
      if (frame.fd >= 0) ::close(frame.fd);
    }
  }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Walks the tree under the open directory `fd` (taken over).  Returns 0,
  // or the errno of the failure to read the top directory itself.
  int walk(int fd) {
    stack_.push_back(Frame{});
    stack_.back().fd = fd;
    if (int failure = readDirectory(stack_.back())) return failure;
    while (!stack_.empty()) {
      Frame& current = stack_.back();
      if (current.next == current.subdirectories.size()) {
        leave();
        continue;
      }
      std::string sub = std::move(current.subdirectories[current.next++]);
      if (current.fd < 0) {
        skip(sub, ENOENT);  // not reached: leave() reopens or gives up
        continue;
      }
      int subFd = ::openat(current.fd, sub.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (subFd < 0) {
        skip(sub, errno);
        continue;
      }
      Frame child;
      child.fd = subFd;
      child.name = std::move(sub);
      prefix_.append(child.name).push_back('/');
      child.prefixLength = prefix_.size();
      if (int failure = readDirectory(child)) {
        ::close(subFd);
        prefix_.resize(current.prefixLength);
        skip(child.name, failure);
        continue;
      }
      stack_.push_back(std::move(child));
      if (++openAncestors_ > kOpenAncestors) {
        Frame& oldest = stack_[stack_.size() - openAncestors_];
        ::close(oldest.fd);
        oldest.fd = -1;
        --openAncestors_;
      }
    }
    return 0;
  }

  void finish() {
    for (const auto& [extension, count] : counts_) {
      if (count > 0) scan_.perExtension.emplace_back(extension, count);
    }
    std::sort(scan_.perExtension.begin(), scan_.perExtension.end(),
              [](const auto& a, const auto& b) {
                return a.second != b.second ? a.second > b.second
                                            : a.first < b.first;
              });
  }

 private:
  struct Frame {
    int fd = -1;  // -1 while the walk holds no descriptor of it
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;         // in its parent
    size_t prefixLength = 0;  // its names begin with prefix_[0, this)
    std::vector<std::string> subdirectories;
    size_t next = 0;  // the subdirectory to walk next
  };

  // The path shown for the directory `name` in the one on top of the stack.
  std::string shownPath(const std::string& name) const {
    return top_ + "/" + prefix_.substr(0, stack_.back().prefixLength) + name;
  }

  void skip(const std::string& name, int failure) {
    scan_.unreadable.push_back(shownPath(name) + ": " + std::strerror(failure));
  }

  // Reads every entry of `frame` (prefix_ ends with its path): its images
  // and its subdirectories are kept only when the whole directory was read,
  // so that a directory is listed whole or, like one that cannot be opened,
  // not at all.  Returns 0 or the errno of the failure.
  int readDirectory(Frame& frame) {
    struct stat info;
    if (::fstat(frame.fd, &info) != 0) return errno;
    frame.device = info.st_dev;
    frame.inode = info.st_ino;
    staged_ = tbkImageSequence();
    stagedCounts_.clear();
    stagedExcluded_ = 0;
    const int fd = frame.fd;
    int failure = reader_(fd, [&](const char* name, unsigned char type) {
      if (name[0] == '.') return;  // ".", "..", and hidden files
      if (type == DT_UNKNOWN || type == DT_LNK) type = typeOf(fd, name, type);
      if (type == DT_DIR) {
        if (scan_.recursive) frame.subdirectories.emplace_back(name);
      } else if (type == DT_REG) {
        take(name);
      }
    });
    if (failure != 0) {
      frame.subdirectories.clear();
      return failure;
    }
    ++scan_.directoriesVisited;
    for (size_t* count : stagedCounts_) ++*count;
    scan_.excluded += stagedExcluded_;
    if (found_.size() == 0) {
      found_ = std::move(staged_);
    } else {
      found_.appendNames(staged_, 0, staged_.size());
    }
    return 0;
  }

  // What an entry without a type, or a link, stands for: DT_REG for a file
  // or a link to one, DT_DIR for a directory itself (a link to a directory
  // is never walked, so a loop cannot trap the walk), else 0 (skipped).
  static unsigned char typeOf(int fd, const char* name, unsigned char type) {
    struct stat info;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
      if (S_ISREG(info.st_mode)) return DT_REG;
      if (S_ISDIR(info.st_mode)) return DT_DIR;
      if (!S_ISLNK(info.st_mode)) return 0;
    }
    if (::fstatat(fd, name, &info, 0) != 0) return 0;
    return S_ISREG(info.st_mode) ? DT_REG : 0;
  }

  // Leaves the directory on top of the stack, making sure the one below
  // holds a descriptor again.
  void leave() {
    Frame& done = stack_.back();
    const size_t below = stack_.size() - 1;
    if (below > 0 && stack_[below - 1].fd < 0 && done.fd >= 0) {
      Frame& parent = stack_[below - 1];
      int fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && sameFile(fd, parent.device, parent.inode)) {
        parent.fd = fd;
        ++openAncestors_;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (done.fd >= 0) {
      ::close(done.fd);
      if (below > 0) --openAncestors_;
    }
    stack_.pop_back();
    if (stack_.empty()) return;
    prefix_.resize(stack_.back().prefixLength);
    if (stack_.back().fd < 0) reopen();
  }

  // Opens the directory on top of the stack again, name by name from the
  // nearest one that holds a descriptor (the top always does).  When that
  // fails, or finds another directory there (the tree changed during the
  // walk), the subdirectories not yet walked are noted as unreadable.
  void reopen() {
    const size_t target = stack_.size() - 1;
    size_t from = target;
    while (stack_[from].fd < 0) --from;
    int fd = stack_[from].fd;
    int failure = 0;
    for (size_t i = from + 1; i <= target && failure == 0; ++i) {
      int next = ::openat(fd, stack_[i].name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) failure = errno;
      if (fd != stack_[from].fd) ::close(fd);
      fd = next;
    }
    Frame& frame = stack_[target];
    if (failure == 0 && !sameFile(fd, frame.device, frame.inode)) {
      ::close(fd);
      failure = ENOENT;
    }
    if (failure == 0) {
      frame.fd = fd;
      ++openAncestors_;
      return;
    }
    for (size_t i = frame.next; i < frame.subdirectories.size(); ++i) {
      skip(frame.subdirectories[i], failure);
    }
    frame.next = frame.subdirectories.size();
  }

  void take(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot[1] == 0) return;
    lower_.assign(dot + 1);
    for (char& c : lower_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto it = counts_.find(lower_);
    if (it == counts_.end()) return;
    name_.assign(prefix_);
    name_.append(name);
    if (scan_.exclude && scan_.exclude(name_)) {
      ++stagedExcluded_;
      return;
    }
    stagedCounts_.push_back(&it->second);
    staged_.appendName(name_);
  }

  tbkTreeScan& scan_;
  tbkImageSequence& found_;
  const std::string top_;
  DirectoryReader reader_;
  std::unordered_map<std::string, size_t> counts_;
  std::vector<Frame> stack_;
  size_t openAncestors_ = 0;  // frames above the bottom holding a descriptor
  std::string prefix_;        // the path of the directory being read, "/" on
  tbkImageSequence staged_;   // the images of the directory being read
  std::vector<size_t*> stagedCounts_;  // their entries in counts_
  size_t stagedExcluded_ = 0;          // its files that scan_.exclude took
  std::string lower_, name_;
};

}  // namespace

int readDirectoryEntries(int fd, const DirectoryVisitor& visit) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int failure = errno;
    ::close(copy);
    return failure;
  }
  int failure = 0;
  for (;;) {
    // readdir() says the end and a failure alike with null; only errno,
    // cleared before each call (the visitor may set it), tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failure = errno;
      break;
    }
    visit(entry->d_name, entry->d_type);
  }
  ::closedir(dir);
  return failure;
}

DirectoryReader replaceDirectoryReader(DirectoryReader reader) {
  DirectoryReader before = std::move(installedReader());
  installedReader() = std::move(reader);
  return before;
}

}  // namespace tobrik

bool tbkImageSequence::appendImageTree(const std::string& dir,
                                       tbkTreeScan& scan, std::string& error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::string top = dir;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  tbkImageSequence found;
  tobrik::TreeWalk walk(scan, found, top);
  if (int failure = walk.walk(fd)) {
    error = std::strerror(failure);
    return false;
  }
  walk.finish();

  // string_view compares through memcmp, which orders bytes as unsigned.
  std::vector<std::string_view> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) order.push_back(found.nameView(i));
  std::sort(order.begin(), order.end());
  reserve(order.size(), found.chars_.size());
  for (std::string_view name : order) appendName(name);
  directory_ = top == "/" ? top : top + "/";
  return true;
}
