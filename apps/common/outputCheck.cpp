#include "outputCheck.h"

#include <sys/stat.h>

#include <utility>

#include "tbkLogger.h"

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

}  // namespace tobrik
