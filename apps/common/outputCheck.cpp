#include "common/outputCheck.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tobrik/tbkLogger.h"

namespace tobrik {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> replacedFileOf(const std::string& path) {
  struct stat info;
  // stat() follows links: the output replaces the file a link names.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino};
}

std::string outputIsInputText(const std::string& output,
                              const std::string& input) {
  return tbkPrintable(output) + " is the input " + tbkPrintable(input);
}

Status outputOnInput(const std::vector<std::string>& outputs,
                     const std::vector<std::string>& inputs) {
  // An input that cannot be looked at is read by nobody, so it is left out:
  // the tool reports it when it tries to read it.
  std::vector<std::pair<FileIdentity, const std::string*>> known;
  for (const std::string& input : inputs) {
    if (auto identity = identityOf(input))
      known.emplace_back(*identity, &input);
  }
  if (known.empty()) return Status();
  for (const std::string& output : outputs) {
    auto replaced = replacedFileOf(output);
    if (!replaced) continue;
    for (const auto& [identity, input] : known) {
      if (identity == *replaced)
        return Status::failure(outputIsInputText(output, *input));
    }
  }
  return Status();
}

Status outputOnImage(const std::vector<std::string>& outputs,
                     const tbkImageSequence& images) {
  for (const std::string& output : outputs) {
    const std::optional<FileIdentity> replaced = replacedFileOf(output);
    if (!replaced) continue;
    // The file name the output replaces, links resolved: only images of
    // that name can be that file.
    char resolved[PATH_MAX];
    if (::realpath(output.c_str(), resolved) == nullptr) continue;
    const std::string_view target(resolved);
    const std::string_view base = target.substr(target.rfind('/') + 1);
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string_view name = images.nameView(i);
      if (name.size() < base.size() ||
          name.compare(name.size() - base.size(), base.size(), base) != 0 ||
          (name.size() > base.size() &&
           name[name.size() - base.size() - 1] != '/')) {
        continue;
      }
      const std::string path = images.getDirectory() + std::string(name);
      if (identityOf(path) == replaced) {
        return Status::failure(outputIsInputText(output, path));
      }
    }
  }
  return Status();
}

}  // namespace tobrik
