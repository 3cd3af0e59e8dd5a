#include "base/cpusGiven.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "base/regularFile.h"

namespace tobrik {

namespace {

// Returns the fields of `line` split at single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from <= line.size()) {
    size_t space = line.find(' ', from);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(from, space - from));
    from = space + 1;
  }
  return out;
}

// Returns whether the comma-separated `list` holds `word`.
bool listHolds(std::string_view list, std::string_view word) {
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string_view::npos) comma = list.size();
    if (list.substr(from, comma - from) == word) return true;
    from = comma + 1;
  }
  return false;
}

// Returns a mountinfo path with its octal escapes ("\040" for a space)
// decoded.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3 && text[i + 1] >= '0' &&
        text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
        text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 +
                               (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Calls `each` with every line of `text`.
template <typename Each>
void forEachLine(std::string_view text, Each each) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(from, end - from));
    from = end + 1;
  }
}

// Returns the file at `path`, empty when it cannot be read (no such
// group, no such controller).
std::string wholeFile(const std::string& path) {
  std::string bytes;
  if (!readRegularFile(path, DirectoryProblem::notRegular, bytes).ok()) {
    bytes.clear();
  }
  return bytes;
}

// Returns the first line of the file at `path`, empty when it cannot be
// read.
std::string firstLine(const std::string& path) {
  std::string text = wholeFile(path);
  text.resize(std::min(text.size(), text.find('\n')));
  return text;
}

// Returns the lowest CPU limit set in `group` or a group above it up to its
// mount point, 0 when none is.
unsigned quotaOf(const CpuCgroup& group) {
  unsigned lowest = 0;
  std::string dir = group.directory;
  for (;;) {
    unsigned cpus = 0;
    if (group.v2) {
      const std::vector<std::string_view> max =
          fields(firstLine(dir + "/cpu.max"));
      if (max.size() == 2) cpus = cpusOfQuota(max[0], max[1]);
    } else {
      cpus = cpusOfQuota(firstLine(dir + "/cpu.cfs_quota_us"),
                         firstLine(dir + "/cpu.cfs_period_us"));
    }
    if (cpus > 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
    if (dir.size() <= group.mountPoint.size()) break;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < group.mountPoint.size()) {
      dir = group.mountPoint;
    } else {
      dir.resize(slash);
    }
  }
  return lowest;
}

}  // namespace

unsigned cpusOfQuota(std::string_view quota, std::string_view period) {
  auto number = [](std::string_view text, int64_t& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return true;
  };
  int64_t q = 0, p = 0;
  if (!number(quota, q) || !number(period, p) || q <= 0 || p <= 0) return 0;
  const int64_t cpus = (q + p - 1) / p;
  return static_cast<unsigned>(std::min<int64_t>(cpus, UINT32_MAX));
}

std::vector<CpuCgroup> cpuCgroups(std::string_view cgroupText,
                                  std::string_view mountInfoText) {
  // The process's group per hierarchy: the v1 one holding the cpu
  // controller, and the unified (v2) one.
  std::string v1Path, v2Path;
  bool v1 = false, v2 = false;
  forEachLine(cgroupText, [&](std::string_view line) {
    const size_t first = line.find(':');
    const size_t second =
        first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    const std::string_view controllers =
        line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      v2 = true;
      v2Path = std::string(path);
    } else if (listHolds(controllers, "cpu")) {
      v1 = true;
      v1Path = std::string(path);
    }
  });
  std::vector<CpuCgroup> groups;
  bool v1Found = false, v2Found = false;
  forEachLine(mountInfoText, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    // id parent major:minor root mountPoint options [tags...] - type source
    // superOptions
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) return;
    const std::string_view type = dash[1];
    const bool isV2 = type == "cgroup2";
    if (isV2 ? !v2 || v2Found
             : type != "cgroup" || !v1 || v1Found ||
                   !listHolds(dash[3], "cpu")) {
      return;
    }
    (isV2 ? v2Found : v1Found) = true;
    const std::string root = unescapeMountPath(f[3]);
    CpuCgroup group;
    group.mountPoint = unescapeMountPath(f[4]);
    group.v2 = isV2;
    const std::string& path = isV2 ? v2Path : v1Path;
    group.directory = group.mountPoint;
    if (root == "/") {
      if (path != "/") group.directory += path;
    } else if (path == root) {
    } else if (path.compare(0, root.size(), root) == 0 &&
               path[root.size()] == '/') {
      group.directory += path.substr(root.size());
    }
    groups.push_back(std::move(group));
  });
  return groups;
}

unsigned cpusGiven() {
  unsigned cpus = 0;
  // The mask may be larger than the default cpu_set_t's 1024 CPUs.
  for (size_t count = CPU_SETSIZE; count <= (size_t{1} << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(count);
    const int got = ::sched_getaffinity(0, bytes, set);
    if (got == 0) cpus = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
    CPU_FREE(set);
    if (got == 0 || errno != EINVAL) break;
  }
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  for (const CpuCgroup& group : cpuCgroups(wholeFile("/proc/self/cgroup"),
                                           wholeFile("/proc/self/mountinfo"))) {
    const unsigned quota = quotaOf(group);
    if (quota > 0 && quota < cpus) cpus = quota;
  }
  return cpus;
}

}  // namespace tobrik
