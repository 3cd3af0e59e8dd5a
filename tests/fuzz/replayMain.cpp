// Runs a fuzz target over files and directories of inputs, without libFuzzer:
// the seed corpus and kept findings become regression tests of every build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each argument goes to replay, which descends into directories and hands anything else to
// replayFile for one call of the target. Problems with paths come back as 0 or 1, while a target
// that aborts ends the whole run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return 1;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string input = bytes.str();
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()),
                         input.size());
  return 0;
}

int replay(const std::string& path, int& count) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "replay: no such input %s\n", path.c_str());
    return 1;
  }
  if (!S_ISDIR(info.st_mode)) {
    // Counted before opening, so an unreadable file is in the total too.
    ++count;
    return replayFile(path);
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 1;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", which would recurse without end, and with them hidden entries.
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  // Closed before descending, so nesting holds no directory handles open.
  closedir(dir);
  int failed = 0;
  for (const std::string& name : names)
    failed |= replay(path + "/" + name, count);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  int count = 0;
  for (int i = 1; i < argc; ++i) failed |= replay(argv[i], count);
  std::printf("replayed %d inputs\n", count);
  // Finding no files also exits with 1, so an empty corpus cannot pass.
  return failed != 0 || count == 0;
}
