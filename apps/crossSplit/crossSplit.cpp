#include "crossSplit/crossSplit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/atomicFile.h"
#include "base/parallel.h"
#include "common/commandLine.h"
#include "common/outputCheck.h"
#include "common/runTool.h"
#include "crossSplit/foldFiles.h"
#include "crossSplit/imageLines.h"
#include "folds/foldAudit.h"
#include "folds/foldLabels.h"
#include "folds/foldRuns.h"
#include "folds/splitInput.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"
#include "tobrik/tobrikVersion.h"

namespace tobrik {

bool parseCommandLine(int argc, const char* const* argv,
                      CrossSplitSettings& settings) {
  const std::vector<OptionSpec> options = {
      flagOption("-createDir", settings.createDir),
      textOption("-foldName", settings.foldName),
      textOption("-globalPath", settings.globalPath),
      textOption("-prefix", settings.prefix),
  };
  std::vector<std::string> rest;
  if (!parseCommandLine(argc, argv, options, UnknownOptions::kSkip, 3, rest)) {
    return false;
  }
  settings.imageSeq = rest[0];
  settings.foldLabels = rest[1];
  settings.outputFolder = rest[2];
  return true;
}

void printUsage(std::ostream& err) {
  err << "TOBRIK (Version: " TOBRIK_VERSION
         ")\n"
         "\n"
         "USAGE: ./crossSplit [OPTIONS] <imageSeq> <foldLabels> "
         "<outputFolder>\n"
         "OPTIONS:\n"
         "  -foldName          :: prefix for the folders for each fold "
         "(default :: fold)\n"
         "  -createDir         :: controls creation of folders for each fold\n"
         "  -globalPath         :: global path for the data directory\n"
         "  -prefix         :: prefix for the names of the fold image "
         "sequences\n"
         "\n";
}

void printUsage() { printUsage(std::cerr); }

namespace {

// crossSplit also says, after its error, when its progress lines stopped.
int fail(ConsoleOut& out, const Status& failure) {
  failRun(out, failure);
  warnIfConsoleFailed(out);
  return 1;
}

std::string foldDirectory(const CrossSplitSettings& settings, int fold) {
  return settings.outputFolder + "/" + settings.foldName +
         std::to_string(fold + 1);
}

std::string foldFile(const CrossSplitSettings& settings, int fold, bool test) {
  return foldDirectory(settings, fold) + "/" + settings.prefix.value_or("") +
         (test ? "testInput.xml" : "trainInput.xml");
}

// Returns the paths of every fold file, fold by fold, training file first.
std::vector<std::string> foldFilePaths(const CrossSplitSettings& settings,
                                       int foldCount) {
  std::vector<std::string> paths;
  paths.reserve(2 * static_cast<size_t>(foldCount));
  for (int k = 0; k < foldCount; ++k) {
    for (bool test : {false, true})
      paths.push_back(foldFile(settings, k, test));
  }
  return paths;
}

// Returns the failure of a run whose output paths `outputs` would overwrite
// each other (compared lexically normalised, as "a/b/../c" and "a/c"), or
// success.
Status collidingOutputs(const CrossSplitSettings& settings,
                        const std::vector<std::string>& outputs) {
  if (settings.outputFolder.empty()) {
    return Status::failure(
        "no fold sets made: the output folder is the empty text");
  }
  std::unordered_map<std::string, std::string> seen;
  seen.reserve(outputs.size());
  for (const std::string& path : outputs) {
    std::string key = std::filesystem::path(path).lexically_normal().string();
    auto [where, fresh] = seen.emplace(key, path);
    if (!fresh) {
      return Status::failure(
          "no fold sets made: " + tbkPrintable(where->second) + " and " +
          tbkPrintable(path) + " are the same file (" + tbkPrintable(key) +
          ")");
    }
  }
  return Status();
}

// Warns about fold directories that an earlier run with more folds left in
// the output folder: <foldName><k> for k above foldCount.
void warnAboutStaleFolds(const CrossSplitSettings& settings, int foldCount) {
  DIR* dir = ::opendir(settings.outputFolder.c_str());
  if (dir == nullptr) return;
  const std::string& stem = settings.foldName;
  int64_t lowest = 0, highest = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem) {
      continue;
    }
    std::string_view digits = name.substr(stem.size());
    int64_t number = 0;
    auto parsed =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Only the names a run writes: plain decimal, no sign, no leading zero.
    if (parsed.ec != std::errc() ||
        parsed.ptr != digits.data() + digits.size() || digits[0] < '1' ||
        digits[0] > '9' || number <= foldCount) {
      continue;
    }
    struct stat info;
    std::string path = settings.outputFolder + "/" + std::string(name);
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (lowest == 0 || number < lowest) lowest = number;
    highest = std::max(highest, number);
  }
  ::closedir(dir);
  if (lowest == 0 || tbkLogger::getLogLevel() < TBK_LOG_WARNING) return;
  std::string first = tbkPrintable(stem) + std::to_string(lowest);
  std::string last = tbkPrintable(stem) + std::to_string(highest);
  tbkLogger::logMessage(
      TBK_LOG_WARNING,
      "fold audit: " + tbkPrintable(settings.outputFolder) +
          " holds fold directories of an earlier run numbered above " +
          std::to_string(foldCount) + " (" +
          (lowest == highest ? first : first + " to " + last) +
          "); they are not part of this split");
}

void printImageLines(const tbkImageSequence& input, const Split& split,
                     ConsoleOut& out) {
  ImageLineWriter lines(split, out);
  forEachSplitRun(split, static_cast<int64_t>(input.size()),
                  [&](const SplitRun& run) { lines.put(run); });
}

// Below this much output one thread writes faster than starting several,
// unless there are many files: each is synced before it is renamed, and the
// syncs of several threads overlap.
constexpr size_t kBytesForThreads = size_t{32} << 20;
constexpr size_t kFilesForThreads = 64;
constexpr unsigned kMostWriters = 8;
// Temporary files open at once: each is opened, written and closed in turn
// (a few on several threads), so a run of 100,000 folds needs no more
// descriptors than one of 3.
constexpr size_t kOpenAtOnce = 32;

// Writes files[begin, end) with what FoldFiles holds for them (file i is
// fold i / 2, the test file when i is odd), on several threads when the
// output is large; problems[i] gets how a file failed.
void writeOpenedFiles(const FoldFiles& files, std::vector<AtomicFile>& opened,
                      size_t begin, std::vector<Status>& problems) {
  const size_t count = opened.size() - begin;
  // A device or pipe takes its files in fold order, as one thread writes.
  bool inPlace =
      std::any_of(opened.begin() + static_cast<ptrdiff_t>(begin), opened.end(),
                  [](const AtomicFile& f) { return f.inPlace(); });
  unsigned writers = inPlace || (files.totalBytes() < kBytesForThreads &&
                                 count < kFilesForThreads)
                         ? 1
                         : threadsFor(count, kMostWriters);
  problems.assign(count, Status());
  forEachOnThreads(count, writers, [&](size_t j) {
    const size_t i = begin + j;
    problems[j] = files.write(static_cast<int>(i / 2), i % 2 == 1, opened[i]);
  });
}

// Returns the failure that making the fold directories and opening the fold
// files would meet first, fold by fold, or success: checked before the work,
// which can be far larger than the label file, and without making anything.
Status unwritableTarget(const CrossSplitSettings& settings, int foldCount) {
  std::unordered_map<std::string, int> checked;  // directory -> errno
  auto problemOf = [&](const std::string& dir) {
    auto [where, fresh] = checked.emplace(dir, 0);
    if (fresh) {
      struct stat info;
      if (::stat(dir.c_str(), &info) != 0) {
        where->second = errno;
      } else if (!S_ISDIR(info.st_mode)) {
        where->second = ENOTDIR;
      } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        where->second = errno;
      }
    }
    return where->second;
  };
  auto parentOf = [](const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  };
  for (int k = 0; k < foldCount; ++k) {
    const std::string dir = foldDirectory(settings, k);
    bool made = false;  // the fold directory is one this run would make
    struct stat info;
    if (settings.createDir && ::stat(dir.c_str(), &info) != 0) {
      // mkdir() fails as the way to the directory does.
      int problem = errno == ENOENT ? problemOf(parentOf(dir)) : errno;
      if (problem != 0) {
        return Status::systemFailure("cannot create fold directory", dir,
                                     problem);
      }
      made = true;
    }
    for (bool test : {false, true}) {
      const std::string path = foldFile(settings, k, test);
      const std::string parent = parentOf(path);
      // Inside a directory not made yet only the run itself can tell.
      if (made && parent.compare(0, dir.size(), dir) == 0) continue;
      if (int problem = problemOf(parent)) {
        return Status::systemFailure("cannot write image sequence", path,
                                     problem);
      }
    }
  }
  return Status();
}

// Writes every fold file to a temporary name and puts them in place only
// when all were written; on a failure none is.  The failure reported is the
// first that writing fold by fold, file by file, would meet, and a failed
// run leaves none of the fold directories it made.
int writeFoldFiles(const CrossSplitSettings& settings, const FoldFiles& files,
                   int foldCount, ConsoleOut& out) {
  // Written and closed temporaries, in fold order, up to the first failure.
  std::vector<AtomicFile> written;
  written.reserve(2 * static_cast<size_t>(foldCount));
  std::vector<int> madeDirs;  // folds whose directory this run created
  Status stopped;             // why writing stopped early
  std::vector<Status> problems;
  for (int k = 0; k < foldCount && stopped.ok();) {
    // A batch: open up to kOpenAtOnce files, then write and close them.
    const size_t begin = written.size();
    for (; k < foldCount && stopped.ok() &&
           written.size() - begin + 2 <= kOpenAtOnce;
         ++k) {
      if (settings.createDir) {
        std::string dir = foldDirectory(settings, k);
        // Made so that a stop signal also takes it away again.
        const Status made = makeResultDirectory(dir, "fold directory");
        if (made.ok()) {
          madeDirs.push_back(k);
        } else if (made.code() != EEXIST) {
          stopped = made;
          break;
        }
      }
      for (bool test : {false, true}) {
        std::string path = foldFile(settings, k, test);
        AtomicFile file;
        if (!file.open(path)) {
          stopped = file.status("cannot write image sequence");
          break;
        }
        written.push_back(std::move(file));
      }
    }
    writeOpenedFiles(files, written, begin, problems);
    // A write that failed comes before any open that failed after it.
    auto failed = std::find_if(problems.begin(), problems.end(),
                               [](const Status& p) { return !p.ok(); });
    if (failed != problems.end()) stopped = *failed;
  }
  if (!stopped.ok()) {
    // The temporaries go first, so that the directories this run made are
    // empty again; one that holds anything else stays.
    written.clear();
    for (auto k = madeDirs.rbegin(); k != madeDirs.rend(); ++k) {
      ::rmdir(foldDirectory(settings, *k).c_str());
    }
    return fail(out, stopped);
  }

  // Renames only, as one step a stop signal waits for: a fold never holds
  // a new training file beside an old test file.
  const size_t failedCommit =
      AtomicFile::commitAll(written.data(), written.size());
  if (failedCommit < written.size()) {
    return fail(out,
                written[failedCommit].status("cannot write image sequence"));
  }
  return 0;
}

}  // namespace

int runCrossSplit(const CrossSplitSettings& settings, ConsoleOut& out) {
  SplitInputSteps steps;
  steps.labelsRead = [&](const FoldLabelRead& read) {
    for (int64_t s = 1; s <= read.scenesBegun; ++s) {
      out.put("\n Processing scene label ");
      out.putInt(s);
    }
    if (!read.ok()) logAfter(out, TBK_LOG_ERROR, read.status.message());
    out.put("\n\nTotal folds\n");
    out.putInt(read.foldCount);
  };
  // Checked before the image sequence is read, which can be far larger.
  steps.beforeImages = [&](const Split& split) {
    const std::vector<std::string> outputs =
        foldFilePaths(settings, split.folds);
    Status collision = collidingOutputs(settings, outputs);
    if (!collision) return collision;
    collision =
        outputOnInput(outputs, {settings.imageSeq, settings.foldLabels});
    if (!collision) return collision;
    // The loader's warning, if any, must follow the total block.
    out.flush();
    return collision;
  };
  steps.warnUnreadSequence = true;
  SplitInput loaded;
  const SplitInputResult result =
      loadSplitInput(settings.imageSeq, settings.foldLabels,
                     "no fold sets made", loaded, steps);
  if (result.stop == SplitInputStop::kLabels) {
    // The label file's error stands among the progress lines above, and is
    // the one reason: the -1 of the total is no fold count of the file's.
    warnIfConsoleFailed(out);
    return 1;
  }
  if (!result.ok()) return fail(out, result.status);
  const Split& split = loaded.split;
  const tbkImageSequence& input = loaded.images;
  const int foldCount = split.folds;

  const Status unwritable = unwritableTarget(settings, foldCount);
  if (!unwritable) return fail(out, unwritable);

  // The audit runs while the progress lines are written (both only read the
  // input and the tables); its warnings follow the image lines.  It ends
  // before the fold files' lines are formatted, so that its memory and
  // theirs are never held at once.
  const bool audit = tbkLogger::getLogLevel() >= TBK_LOG_WARNING;
  std::future<FoldAuditReport> report;
  if (audit) {
    auto runAudit = [&] { return auditFolds(split, input); };
    try {
      report = std::async(std::launch::async, runAudit);
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): the audit runs
      // after the progress lines instead of beside them.
      report = std::async(std::launch::deferred, runAudit);
    }
  }
  printImageLines(input, split, out);
  out.flush();
  if (audit) {
    logFoldAudit(report.get());
    warnAboutStaleFolds(settings, foldCount);
  }

  const std::string& directory =
      settings.globalPath ? *settings.globalPath : input.getDirectory();
  FoldFiles files(input, split, directory);
  int status = writeFoldFiles(settings, files, foldCount, out);
  if (status == 0) warnIfConsoleFailed(out);
  return status;
}

}  // namespace tobrik
