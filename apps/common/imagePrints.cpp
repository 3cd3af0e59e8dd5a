#include "common/imagePrints.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "base/regularFile.h"
#include "common/decodeProgress.h"
#include "common/toolMessages.h"
#include "duplicates/fingerprintFile.h"
#include "io/directoryReader.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

std::vector<std::string> splitFileList(const std::string& list) {
  std::vector<std::string> paths;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    if (comma > from) paths.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return paths;
}

namespace {

// Returns whether `a` comes before `b` with runs of digits compared by value,
// so that the parts of an array job come in their order.
bool beforeInNameOrder(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (!digitA || !digitB) {
      if (a[i] != b[j]) {
        return static_cast<unsigned char>(a[i]) <
               static_cast<unsigned char>(b[j]);
      }
      ++i, ++j;
      continue;
    }
    size_t endA = i, endB = j;
    while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA])))
      ++endA;
    while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB])))
      ++endB;
    // Leading zeros aside, the longer run is the larger number.
    size_t fromA = i, fromB = j;
    while (fromA + 1 < endA && a[fromA] == '0') ++fromA;
    while (fromB + 1 < endB && b[fromB] == '0') ++fromB;
    if (endA - fromA != endB - fromB) return endA - fromA < endB - fromB;
    const int order = a.compare(fromA, endA - fromA, b, fromB, endB - fromB);
    if (order != 0) return order < 0;
    i = endA, j = endB;
  }
  return a.size() - i < b.size() - j || (a.size() - i == b.size() - j && a < b);
}

// Appends the "*.csv" files of the directory `dir` to `paths`, in name
// order; returns success or why the directory cannot be read.
Status appendDirectoryList(const std::string& dir,
                           std::vector<std::string>& paths) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Status::systemFailure("cannot read fingerprint directory", dir,
                                 errno);
  }
  std::vector<std::string> names;
  const int failed =
      readDirectoryEntries(fd, [&](const char* name, unsigned char) {
        const std::string_view text(name);
        if (text.size() > 4 && text[0] != '.' &&
            text.substr(text.size() - 4) == ".csv") {
          names.emplace_back(text);
        }
      });
  ::close(fd);
  if (failed != 0) {
    return Status::systemFailure("cannot read fingerprint directory", dir,
                                 failed);
  }
  if (names.empty()) {
    return Status::failure("fingerprint directory " + tbkPrintable(dir) +
                           " holds no .csv file");
  }
  std::sort(names.begin(), names.end(), beforeInNameOrder);
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) paths.push_back(prefix + name);
  return Status();
}

// The prints of the fingerprint files `files`, with the images they hold no
// current entry for decoded.
Status fromFiles(const tbkImageSequence& input,
                 const std::vector<std::string>& files, unsigned threads,
                 int64_t maxPixels, bool anyOrientation,
                 std::vector<ImageFingerprint>& prints) {
  KnownFingerprints known;
  Status read = readFingerprintFiles(files, input, threads, known);
  if (!read) return read;
  if (anyOrientation && !known.withoutOrientations.empty()) {
    // Decoding every image again would be the whole cost the files save;
    // the user decides.
    return Status::failure(
        "fingerprint file " + tbkPrintable(known.withoutOrientations) +
        " was made without -anyOrientation, which this search needs: make "
        "it again with fingerprintImages -anyOrientation, or search without "
        "-anyOrientation");
  }
  prints = std::move(known.prints);
  if (known.stale.empty()) return read;
  // Why, in numbers: images copied without their times (cp without -p)
  // show here as all changed, not as a silent decoding of everything.
  const size_t absent = known.stale.size() - known.changed;
  std::string why;
  if (known.changed > 0) {
    why = std::to_string(known.changed) +
          " changed since their prints (size or modification time)";
  }
  if (absent > 0) {
    why += (why.empty() ? "" : ", ") + std::to_string(absent) +
           " not in the fingerprint files";
  }
  logNote(std::to_string(known.stale.size()) +
          (known.stale.size() == 1 ? " image" : " images") +
          " decoded again: " + why);
  std::vector<ImageFingerprint> fresh;
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(known.stale.size(), done);
    fresh = fingerprintImages(input, known.stale, threads, &done, maxPixels,
                              anyOrientation);
  }
  for (size_t k = 0; k < known.stale.size(); ++k) {
    prints[known.stale[k]] = std::move(fresh[k]);
  }
  return read;
}

}  // namespace

void prepareForDecoding() {
  // Undecodable files are counted and named once by the caller, not one
  // warning each from the decoder.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // The decoding threads are the run's own (-threads): OpenCV's pool on
  // top of them would only compete with them for the cores, and under a
  // memory or process limit its threads fail to start where it cannot go
  // on without them (it aborts the process, or spins waiting for them).
  // Without its pool every OpenCV call runs on the thread that makes it.
  cv::setNumThreads(0);
  // Each image takes blocks of megabytes (a 1080p JPEG's coefficients are
  // 6 MB, its decode as many), above glibc's threshold for mapping them
  // from the system: every image then cost a fresh mapping, its page
  // faults and the zeroing of its pages, and the unmapping of each
  // (serialised over the threads of the process).  Taken from and given
  // back to each thread's heap instead, the blocks are reused image after
  // image: on 300 1080p frames, 466,000 page faults fall to 6,000 and a
  // thread's time by a third.  What a thread's heap keeps is bound by the
  // largest image it decoded.  Not under a limit of the address space
  // (ulimit -v): there the memory the heaps keep is wanted elsewhere, and
  // the default gives it back at once.
  struct rlimit space;
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur == RLIM_INFINITY) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
}

Status fingerprintFileList(const std::string& given,
                           std::vector<std::string>& paths) {
  paths.clear();
  if (given.size() > 1 && given[0] == '@') {
    const std::string list = given.substr(1);
    std::string text;
    const Status unread =
        readRegularFile(list, DirectoryProblem::isDirectory, text);
    if (!unread) {
      return unread.within("cannot read fingerprint list " +
                           tbkPrintable(list));
    }
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      size_t last = end;
      if (last > from && text[last - 1] == '\r') --last;
      if (last > from) paths.push_back(text.substr(from, last - from));
      from = end + 1;
    }
    if (paths.empty()) {
      return Status::failure("fingerprint list " + tbkPrintable(list) +
                             " names no file");
    }
    return Status();
  }
  for (const std::string& item : splitFileList(given)) {
    struct stat info;
    if (::stat(item.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      if (Status listed = appendDirectoryList(item, paths); !listed) {
        return listed;
      }
    } else {
      paths.push_back(item);
    }
  }
  return Status();
}

Status appendFingerprintInputs(const std::string& given,
                               std::vector<std::string>& inputs) {
  if (given.empty()) return Status();
  std::vector<std::string> files;
  if (Status listed = fingerprintFileList(given, files); !listed) {
    return listed;
  }
  if (given[0] == '@') inputs.push_back(given.substr(1));
  inputs.insert(inputs.end(), files.begin(), files.end());
  return Status();
}

OptionSpec fingerprintsOption(std::string& target) {
  return checkedOption("-fingerprints",
                       "a comma separated list of files or directories, or "
                       "@<list file>",
                       [&target](const char* text) {
                         const std::string given = text;
                         if (given == "@" || splitFileList(given).empty()) {
                           return false;
                         }
                         target = text;
                         return true;
                       })
      .usage("<files>",
             "with -duplicates: take the fingerprints from these files of "
             "fingerprintImages (comma separated; a directory: its *.csv "
             "files; @<list>: the files named one per line in <list>); "
             "images they hold no current entry for are decoded")
      .needing("-duplicates");
}

OptionSpec anyOrientationOption(bool& target) {
  return flagOption("-anyOrientation", target)
      .usage("",
             "with -duplicates: near duplicates also between an image and a "
             "mirrored or quarter or half turned copy of another (the eight "
             "orientations of the square)")
      .needing("-duplicates");
}

Status sequenceFingerprints(const tbkImageSequence& input,
                            const std::string& given, unsigned threads,
                            int64_t maxPixels, bool anyOrientation,
                            std::vector<ImageFingerprint>& prints) {
  std::vector<std::string> files;
  if (Status listed = fingerprintFileList(given, files); !listed) {
    return listed;
  }
  prepareForDecoding();
  if (files.empty()) {
    std::atomic<size_t> done{0};
    DecodeProgress progress(input.size(), done);
    prints =
        fingerprintSequence(input, threads, &done, maxPixels, anyOrientation);
  } else if (Status read = fromFiles(input, files, threads, maxPixels,
                                     anyOrientation, prints);
             !read) {
    return read;
  }
  // A file made with -anyOrientation serves a search without it too: the
  // searches turn pictures wherever prints hold oriented hashes.
  if (!anyOrientation) {
    for (ImageFingerprint& p : prints) p.orientedKnown = false;
  }
  // Which images may share pixels depends on all of them, so the exact
  // fingerprints are completed here, for the files' prints and fresh ones
  // alike: both paths give the same.
  const std::vector<size_t> candidates = exactCandidates(prints);
  if (!candidates.empty()) {
    logNote(std::to_string(candidates.size()) +
            (candidates.size() == 1 ? " JPEG" : " JPEGs") +
            " decoded whole: an image known by its pixels alone (of another "
            "format, or a JPEG decoded whole) has the same size, so only "
            "their pixels can say whether they are copies");
  }
  {
    std::atomic<size_t> done{0};
    DecodeProgress progress(candidates.size(), done);
    completeExactPrints(input, prints, candidates, threads, &done, maxPixels);
  }
  // A search over no picture at all would report no duplicates, which reads
  // as a clean collection: most often the directory is wrong.
  if (Status some = someDecoded(input, prints); !some) return some;
  // After the progress line: the codecs print nothing themselves, their
  // messages are summed up here once for the run.
  const std::string said = codecMessagesLine(input, prints);
  if (!said.empty() && tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    tbkLogger::logMessage(TBK_LOG_WARNING, said);
  }
  return Status();
}

std::string codecMessagesLine(const tbkImageSequence& input,
                              const std::vector<ImageFingerprint>& prints,
                              const std::vector<size_t>* indices) {
  size_t count = 0;
  std::string named;
  for (size_t k = 0; k < prints.size(); ++k) {
    if (prints[k].warnings.empty()) continue;
    if (++count > kCodecMessagesNamed) continue;
    const size_t i = indices != nullptr ? (*indices)[k] : k;
    named += (count == 1 ? "image " : "; image ") + std::to_string(i) + ", \"" +
             tbkPrintable(input.nameView(i)) +
             "\": " + tbkPrintable(prints[k].warnings);
  }
  if (count == 0) return {};
  if (count > kCodecMessagesNamed) named += "; ...";
  return "the image codecs reported on " + std::to_string(count) +
         (count == 1 ? " image (" : " images (") + named + ")";
}

}  // namespace tobrik
