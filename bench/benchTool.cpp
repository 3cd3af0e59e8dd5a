// benchTool: generates benchmark inputs and measures the library and the tool.
//
//   benchTool gen-sequence FILE IMAGES SCENES [shuffled]  image sequence
//                                file; "shuffled" puts the names out of order
//   benchTool gen-labels FILE IMAGES SCENES FOLDS  fold label file
//   benchTool gen-tree DIR IMAGES SCENES  the same names as empty files
//   benchTool parse FILE         expat alone, no handlers: the floor of load
//   benchTool load FILE          tbkImageSequence::load
//   benchTool load-one FILE      the same, a large file read through one
//                                parser (the pieces' memory made to fail)
//   benchTool write FILE OUT     load, then time tbkImageSequence::write
//   benchTool audit FILE LABELS  time the fold audit alone
//   benchTool write-floor SRC DST  read every SRC/*/*.xml into one buffer,
//                                then time writing the same files under DST
//                                serially: the floor of crossSplit's writing
//   benchTool time RUNS -- CMD   run CMD (stdout to /dev/null) RUNS times
//
// Every measurement prints "name seconds=... peak_mb=..."; `time` reports the
// median wall time and the largest peak resident size of the runs.
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "folds/foldAudit.h"
#include "folds/foldLabels.h"
#include "io/sequenceText.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double fileMegabytes(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return 0;
  return static_cast<double>(info.st_size) / (1 << 20);
}

double peakMegabytes(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is KiB
}

long sceneLength(long images, long scenes) {
  return std::max(1L, images / std::max(1L, scenes));
}

int genSequence(const char* path, long images, long scenes, bool shuffled) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return std::perror(path), 1;
  std::fprintf(out,
               "<ImageSequence\n  dir=\"/data/bench\"\n  version=\"1.0\">\n");
  long length = sceneLength(images, scenes);
  // Shuffled: image i takes the name of image (i * step) mod images, step
  // prime to the count, so every name stands once, out of order.
  long step = 1;
  if (shuffled && images > 2) {
    step = images / 2 + 1;
    while (std::gcd(step, images) != 1) ++step;
  }
  for (long i = 0, k = 0; i < images; ++i, k = (k + step) % images) {
    std::fprintf(out, "  <Image name=\"clip_%05ld/frame_%07ld.png\"/>\n",
                 k / length, k);
  }
  std::fprintf(out, "</ImageSequence>\n");
  return std::fclose(out) == 0 ? 0 : 1;
}

int genLabels(const char* path, long images, long scenes, long folds) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return std::perror(path), 1;
  long length = sceneLength(images, scenes);
  std::fprintf(out, "%ld %ld\n", scenes, folds);
  for (long s = 0; s < scenes; ++s) {
    long last = s == scenes - 1 ? images - 1 : (s + 1) * length - 1;
    std::fprintf(out, "%ld %ld %ld 1 %ld\n", s, s * length, last,
                 s % folds + 1);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

int genTree(const char* root, long images, long scenes) {
  long length = sceneLength(images, scenes);
  if (mkdir(root, 0777) != 0 && errno != EEXIST) return std::perror(root), 1;
  char path[4096];
  for (long i = 0; i < images; ++i) {
    if (i % length == 0) {
      std::snprintf(path, sizeof path, "%s/clip_%05ld", root, i / length);
      if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        return std::perror(path), 1;
      }
    }
    std::snprintf(path, sizeof path, "%s/clip_%05ld/frame_%07ld.png", root,
                  i / length, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::perror(path), 1;
    close(fd);
  }
  return 0;
}

int parse(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return std::perror(path), 1;
  auto start = Clock::now();
  XML_Parser parser = XML_ParserCreate(nullptr);
  bool ok = true;
  for (;;) {
    const int chunk = 1 << 20;
    void* buffer = XML_GetBuffer(parser, chunk);
    ssize_t got = read(fd, buffer, chunk);
    if (got < 0 || XML_ParseBuffer(parser, static_cast<int>(got), got == 0) !=
                       XML_STATUS_OK) {
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  XML_ParserFree(parser);
  close(fd);
  double seconds = secondsSince(start);
  std::printf("expat-parse seconds=%.3f mb_per_s=%.0f peak_mb=%.1f ok=%d\n",
              seconds, fileMegabytes(path) / seconds,
              peakMegabytes(RUSAGE_SELF), ok);
  return ok ? 0 : 1;
}

// The resident size now, from /proc (0 where there is none).
double residentMegabytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long pages = 0, resident = 0;
  int got = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return got == 2 ? static_cast<double>(resident) *
                        static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20)
                  : 0;
}

// The peak of the process's address space, from /proc (0 where there is
// none): what a memory limit (ulimit -v) is measured against.
double addressSpacePeakMegabytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmPeak: %ld kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return static_cast<double>(kilobytes) / 1024;
}

size_t nameBytes(const tbkImageSequence& sequence) {
  size_t bytes = 0;
  for (size_t i = 0; i < sequence.size(); ++i) {
    bytes += sequence.nameView(i).size();
  }
  return bytes;
}

int load(const char* path) {
  double before = peakMegabytes(RUSAGE_SELF);
  auto start = Clock::now();
  tbkImageSequence sequence;
  tbkLoadStatus status = sequence.load(path);
  double seconds = secondsSince(start);
  std::printf(
      "load seconds=%.3f mb_per_s=%.0f peak_mb=%.1f vm_peak_mb=%.1f "
      "loaded_mb=%.1f start_mb=%.1f names=%zu name_mb=%.1f%s%s\n",
      seconds, fileMegabytes(path) / seconds, peakMegabytes(RUSAGE_SELF),
      addressSpacePeakMegabytes(), residentMegabytes(), before, sequence.size(),
      static_cast<double>(nameBytes(sequence)) / (1 << 20),
      status.reason.empty() ? "" : " refused: ", status.reason.c_str());
  return sequence.size() > 0 ? 0 : 1;
}

int write(const char* path, const char* outPath) {
  tbkImageSequence sequence;
  sequence.load(path);
  auto start = Clock::now();
  bool ok = sequence.write(outPath);
  double seconds = secondsSince(start);
  std::printf("write seconds=%.3f mb_per_s=%.0f peak_mb=%.1f\n", seconds,
              fileMegabytes(outPath) / seconds, peakMegabytes(RUSAGE_SELF));
  return ok ? 0 : 1;
}

int audit(const char* path, const char* labels) {
  tbkImageSequence sequence;
  sequence.load(path);
  Split split;
  readFoldLabels(labels, split);
  auto start = Clock::now();
  FoldAuditReport report = auditFolds(split, sequence);
  std::printf("audit seconds=%.3f peak_mb=%.1f clean=%d\n", secondsSince(start),
              peakMegabytes(RUSAGE_SELF), report.clean());
  return 0;
}

// The files below `dir` one level down, as "sub/name", sorted.
std::vector<std::string> filesOneLevelDown(const std::string& dir) {
  std::vector<std::string> found;
  auto entries = [](const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const std::string& sub : entries(dir)) {
    for (const std::string& name : entries(dir + "/" + sub)) {
      found.push_back(sub + "/" + name);
    }
  }
  return found;
}

bool readWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char chunk[1 << 16];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return got == 0;
}

int writeFloor(const char* source, const char* target) {
  std::vector<std::string> files = filesOneLevelDown(source);
  std::string bytes;
  std::vector<size_t> ends;
  for (const std::string& file : files) {
    if (!readWhole(std::string(source) + "/" + file, bytes)) {
      return std::perror(file.c_str()), 1;
    }
    ends.push_back(bytes.size());
    std::string dir =
        std::string(target) + "/" + file.substr(0, file.find('/'));
    mkdir(target, 0777);
    mkdir(dir.c_str(), 0777);
  }
  auto start = Clock::now();
  size_t begin = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    std::string path = std::string(target) + "/" + files[f];
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::perror(path.c_str()), 1;
    for (size_t at = begin; at < ends[f];) {
      ssize_t put = ::write(fd, bytes.data() + at, ends[f] - at);
      if (put < 0) return std::perror(path.c_str()), 1;
      at += static_cast<size_t>(put);
    }
    if (close(fd) != 0) return std::perror(path.c_str()), 1;
    begin = ends[f];
  }
  std::printf("write-floor seconds=%.3f files=%zu mb=%.1f\n",
              secondsSince(start), files.size(),
              static_cast<double>(bytes.size()) / (1 << 20));
  return 0;
}

int timeCommand(int runs, char** argv) {
  std::vector<double> seconds;
  double peak = 0;
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execvp(argv[0], argv);
      _exit(127);
    }
    int childStatus = 0;
    rusage usage{};
    wait4(child, &childStatus, 0, &usage);
    seconds.push_back(secondsSince(start));
    peak = std::max(peak, static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("seconds=%.3f (min %.3f, max %.3f, %d runs) peak_mb=%.1f%s\n",
              seconds[seconds.size() / 2], seconds.front(), seconds.back(),
              runs, peak, status != 0 ? " FAILED" : "");
  return status;
}

int usage() {
  std::fprintf(stderr, "see the comment at the top of bench/benchTool.cpp\n");
  return 2;
}

}  // namespace

}  // namespace tobrik

int main(int argc, char** argv) {
  using namespace tobrik;
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "gen-sequence" && (argc == 5 || argc == 6)) {
    return genSequence(argv[2], std::atol(argv[3]), std::atol(argv[4]),
                       argc == 6 && std::strcmp(argv[5], "shuffled") == 0);
  }
  if (command == "gen-labels" && argc == 6) {
    return genLabels(argv[2], std::atol(argv[3]), std::atol(argv[4]),
                     std::atol(argv[5]));
  }
  if (command == "gen-tree" && argc == 5) {
    return genTree(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  }
  if (command == "parse") return parse(argv[2]);
  if (command == "load") return load(argv[2]);
  if (command == "load-one") {
    injectReadFault(ReadFault::outOfMemory, 1);
    return load(argv[2]);
  }
  if (command == "audit" && argc == 4) return audit(argv[2], argv[3]);
  if (command == "write" && argc == 4) return write(argv[2], argv[3]);
  if (command == "write-floor" && argc == 4) {
    return writeFloor(argv[2], argv[3]);
  }
  if (command == "time" && argc >= 5 && std::strcmp(argv[3], "--") == 0) {
    return timeCommand(std::max(1, std::atoi(argv[2])), argv + 4);
  }
  return usage();
}
