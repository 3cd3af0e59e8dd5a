// Filling a sequence from a directory listing, and checking its extensions.
#include <dirent.h>

#include <algorithm>

#include "tobrik/tbkImageSequence.h"

// Collects the entry names of one directory that contain a given text, and tests whether names
// share one extension. Names already held stay and are sorted in with the new ones.
bool tbkImageSequence::scanDirectory(const std::string& dir,
                                     const std::string& pattern) {
  DIR* handle = ::opendir(dir.c_str());
  directory_ = dir + "/";
  if (handle != nullptr) {
    while (const dirent* entry = ::readdir(handle)) {
      std::string_view name(entry->d_name);
      // The match may lie anywhere in the name; an empty pattern takes "." and ".." too.
      if (name.find(pattern) != std::string_view::npos) appendName(name);
    }
    ::closedir(handle);
  }

  // string_view compares through memcmp, which orders bytes as unsigned.
  std::vector<std::string_view> order;
  order.reserve(size());
  for (size_t i = 0; i < size(); ++i) order.push_back(nameView(i));
  std::sort(order.begin(), order.end());
  // The views point into chars_, so the sorted names are built apart and swapped in after the last
  // is read.
  tbkImageSequence sorted;
  sorted.reserve(order.size(), chars_.size());
  for (std::string_view name : order) sorted.appendName(name);
  chars_.swap(sorted.chars_);
  ends_.swap(sorted.ends_);
  return handle != nullptr;
}

bool tbkImageSequence::hasCommonExtension() const {
  if (size() == 0) return false;
  std::string_view first = nameView(0);
  size_t dot = first.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Runs from the last dot, case kept: "a.tar.gz" gives ".gz", and ".PNG" differs from ".png".
  std::string_view extension = first.substr(dot);
  for (size_t i = 1; i < size(); ++i) {
    std::string_view name = nameView(i);
    size_t nameDot = name.rfind('.');
    if (nameDot == std::string_view::npos ||
        name.substr(nameDot) != extension) {
      return false;
    }
  }
  return true;
}
