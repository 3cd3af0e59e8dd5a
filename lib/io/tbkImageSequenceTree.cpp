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

#include "tbkImageSequence.h"

const std::vector<std::string>& tbkDefaultImageExtensions() {
  static const std::vector<std::string> extensions = {
      "png",  "jpg",  "jpeg", "jpe", "bmp", "dib", "tif",
      "tiff", "webp", "jp2",  "pbm", "pgm", "ppm", "pnm",
      "pxm",  "pfm",  "sr",   "ras", "exr", "hdr", "pic"};
  return extensions;
}

namespace {

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

class TreeWalk {
 public:
  TreeWalk(tbkTreeScan& scan, tbkImageSequence& found)
      : scan_(scan), found_(found) {
    const auto& wanted =
        scan.extensions.empty() ? tbkDefaultImageExtensions() : scan.extensions;
    for (const std::string& e : wanted) counts_.emplace(lowerAscii(e), 0);
  }

  // Walks the open directory `fd` (taken over), whose names get `prefix`.
  void walk(int fd, const std::string& prefix, const std::string& shownPath) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    ++scan_.directoriesVisited;
    std::vector<std::string> subdirectories;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;  // ".", "..", and hidden files
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // Follow a link only to see whether it names a file; a link to a
        // directory is never walked, so a loop cannot trap the walk.
        struct stat info;
        int flags = type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
        if (::fstatat(::dirfd(dir), name, &info, flags) != 0) continue;
        if (S_ISREG(info.st_mode)) {
          type = DT_REG;
        } else if (S_ISDIR(info.st_mode) && entry->d_type != DT_LNK) {
          type = DT_DIR;
        } else {
          continue;
        }
      }
      if (type == DT_DIR) {
        if (scan_.recursive) subdirectories.emplace_back(name);
      } else if (type == DT_REG) {
        take(prefix, name);
      }
    }
    int fdOfDir = ::dirfd(dir);
    for (const std::string& sub : subdirectories) {
      int subFd = ::openat(fdOfDir, sub.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      std::string shown = shownPath + "/" + sub;
      if (subFd < 0) {
        scan_.unreadable.push_back(shown + ": " + std::strerror(errno));
        continue;
      }
      walk(subFd, prefix + sub + "/", shown);
    }
    ::closedir(dir);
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
  void take(const std::string& prefix, const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot[1] == 0) return;
    char lower[16];
    size_t length = std::strlen(dot + 1);
    if (length >= sizeof lower) return;
    for (size_t i = 0; i <= length; ++i) {
      char c = dot[1 + i];
      lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    auto it = counts_.find(std::string(lower, length));
    if (it == counts_.end()) return;
    ++it->second;
    name_.assign(prefix);
    name_.append(name);
    found_.appendName(name_);
  }

  tbkTreeScan& scan_;
  tbkImageSequence& found_;
  std::unordered_map<std::string, size_t> counts_;
  std::string name_;
};

}  // namespace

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
  TreeWalk walk(scan, found);
  walk.walk(fd, "", top);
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
