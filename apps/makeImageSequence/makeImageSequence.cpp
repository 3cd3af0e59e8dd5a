#include "makeImageSequence/makeImageSequence.h"

#include <limits.h>
#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/regularFile.h"
#include "common/commandLine.h"
#include "common/outputCheck.h"
#include "common/toolMessages.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// A name of NAME_MAX bytes with one byte before its ".".
constexpr size_t kMaxExtensionLength = NAME_MAX - 2;

void logLine(int level, const std::string& text) {
  if (tbkLogger::getLogLevel() >= level) tbkLogger::logMessage(level, text);
}

// A file's extension is the text after the last "." of its name, so an
// extension holding "." or "/", or longer than a name can be around it,
// could never match: such a value is a mistake to say, not a silent empty
// list.
bool canMatch(const std::string& extension) {
  return !extension.empty() &&
         extension.find_first_of("./") == std::string::npos &&
         extension.size() <= kMaxExtensionLength;
}

}  // namespace

ToolCommandLine makeImageSequenceCommandLine(
    MakeImageSequenceSettings& settings) {
  auto extensionList = [&settings](const char* text) {
    settings.extensions.clear();
    std::string list = text;
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string extension = list.substr(start, comma - start);
      if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
      for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!canMatch(extension)) return false;
      settings.extensions.push_back(extension);
      start = comma + 1;
    }
    return true;
  };
  return {
      "makeImageSequence",
      {
          flagOption("-flat", settings.flat)
              .usage("",
                     "list <imageDir> itself only, not its "
                     "subdirectories"),
          checkedOption("-ext",
                        "a comma separated list of extensions, each the "
                        "text after a file name's last \".\" (none empty, "
                        "none holding \".\" or \"/\", none longer than " +
                            std::to_string(kMaxExtensionLength) + " bytes)",
                        extensionList)
              .usage("<list>",
                     "extensions to take, comma separated (default :: "
                     "the image formats OpenCV reads)"),
          textOption("-globalPath", settings.globalPath)
              .usage("<text>",
                     "directory written into the sequence (default :: "
                     "<imageDir>)"),
          flagOption("-absolute", settings.absolute)
              .usage("",
                     "write <imageDir>'s absolute path into the sequence, "
                     "not the path as given, which is taken relative to the "
                     "folder the sequence is read from")
              .excluding("-globalPath", "which gives the directory itself"),
          textOption("-exclude", settings.exclude)
              .usage("<regex>",
                     "leave out the images whose name (the path under "
                     "<imageDir>) the RE2 expression matches anywhere"),
      },
      {{"<imageDir>", &settings.imageDir}, {"<imageSeq>", &settings.imageSeq}}};
}

bool parseMakeImageSequenceArgs(int argc, const char* const* argv,
                                MakeImageSequenceSettings& settings) {
  return parseToolCommandLine(argc, argv,
                              makeImageSequenceCommandLine(settings))
             .outcome == CommandLineOutcome::kRun;
}

namespace {

// The summary is a message, but the tool's standard output is left free
// for nothing: it goes to standard error with the message marker.
void messageToStandardError(const char* message) {
  std::fprintf(stderr, "--- %s\n", message);
}

// Returns success with `path` the `directory` (no "/" at its end but for
// the root) made absolute against the current folder, "." parts left out;
// fails when the current folder cannot be had.  Lexical, not resolved:
// links stay as the user named them, so that a path through a mount's link
// is kept as the other machines see it.
Status absoluteDirectory(const std::string& directory, std::string& path) {
  if (!directory.empty() && directory[0] == '/') {
    path = directory;
    return Status();
  }
  if (Status found = currentFolder(path); !found) return found;
  size_t from = 0;
  while (from <= directory.size()) {
    size_t slash = directory.find('/', from);
    if (slash == std::string::npos) slash = directory.size();
    const std::string_view part(directory.data() + from, slash - from);
    if (!part.empty() && part != ".") {
      if (path.back() != '/') path += '/';
      path += part;
    }
    from = slash + 1;
  }
  return Status();
}

std::string extensionCounts(const tbkTreeScan& scan) {
  std::string text;
  for (const auto& [extension, count] : scan.perExtension) {
    if (!text.empty()) text += ", ";
    text += extension + " " + std::to_string(count);
  }
  return text;
}

}  // namespace

int runMakeImageSequence(const MakeImageSequenceSettings& settings) {
  // Put back the caller's callback on every way out: tests and programs
  // that call this function keep their own logger set-up.
  struct MessagesToStandardError {
    tbkLogCallback before = tbkLogger::getMessageCallback();
    MessagesToStandardError() {
      tbkLogger::setMessageCallback(messageToStandardError);
    }
    ~MessagesToStandardError() { tbkLogger::setMessageCallback(before); }
  } messagesToStandardError;
  // Compiled before the walk, so that a mistyped expression costs no walk
  // of a large tree.
  std::unique_ptr<RE2> exclude;
  if (settings.exclude) {
    RE2::Options options;
    options.set_log_errors(false);
    exclude = std::make_unique<RE2>(*settings.exclude, options);
    if (!exclude->ok()) {
      logLine(TBK_LOG_ERROR, "invalid -exclude expression \"" +
                                 tbkPrintable(*settings.exclude) +
                                 "\": " + exclude->error());
      return 1;
    }
  }
  tbkTreeScan scan;
  scan.recursive = !settings.flat;
  scan.extensions = settings.extensions;
  if (exclude) {
    scan.exclude = [&exclude](std::string_view name) {
      return RE2::PartialMatch(name, *exclude);
    };
  }
  // "; 3 excluded by -exclude" whenever the option is given, also 0, so that
  // an expression that matched nothing shows.
  auto excludedText = [&] {
    return exclude
               ? "; " + std::to_string(scan.excluded) + " excluded by -exclude"
               : std::string();
  };
  tbkImageSequence sequence;
  std::string error;
  const std::string shownDir = tbkPrintable(settings.imageDir);
  if (!sequence.appendImageTree(settings.imageDir, scan, error)) {
    logLine(TBK_LOG_ERROR,
            "cannot read image directory " + shownDir + ": " + error);
    return 1;
  }
  std::string directory = settings.imageDir;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  // The output may be a listed image (an image extension inside the tree,
  // or a link among the images to it): writing it would destroy an input.
  // Only an existing regular file can be one, so only then are the images
  // looked at.
  if (auto output = replacedFileOf(settings.imageSeq)) {
    const std::string base = directory == "/" ? directory : directory + "/";
    std::string path;
    for (size_t i = 0; i < sequence.size(); ++i) {
      path.assign(base).append(sequence.nameView(i));
      if (identityOf(path) == output) {
        logLine(TBK_LOG_ERROR, outputIsInputText(settings.imageSeq, path));
        return 1;
      }
    }
  }
  for (const std::string& unreadable : scan.unreadable) {
    logLine(TBK_LOG_WARNING,
            "cannot read directory " + tbkPrintable(unreadable) + "; skipped");
  }
  if (sequence.size() == 0) {
    std::string wanted;
    for (const std::string& e : scan.extensions.empty()
                                    ? tbkDefaultImageExtensions()
                                    : scan.extensions) {
      wanted += (wanted.empty() ? "" : ", ") + e;
    }
    // Excluded files are no images here: all of them left out is still
    // nothing to write, but the user is told where they went.
    logLine(TBK_LOG_ERROR, "no image found under " + shownDir +
                               " (extensions: " + tbkPrintable(wanted) + ")" +
                               excludedText());
    return 1;
  }
  logLine(TBK_LOG_MESSAGE,
          "found " + std::to_string(sequence.size()) +
              (sequence.size() == 1 ? " image" : " images") + " in " +
              std::to_string(scan.directoriesVisited) +
              (scan.directoriesVisited == 1 ? " directory" : " directories") +
              " (" + extensionCounts(scan) + ")" + excludedText());
  if (scan.perExtension.size() > 1) {
    logLine(TBK_LOG_WARNING, "the images do not share one extension (" +
                                 extensionCounts(scan) + ")");
  }
  if (settings.absolute) {
    std::string absolute;
    if (Status made = absoluteDirectory(directory, absolute); !made) {
      logLine(TBK_LOG_ERROR,
              made.within("cannot make " + shownDir +
                          " absolute: the current folder cannot be had")
                  .message());
      return 1;
    }
    directory = std::move(absolute);
  }
  sequence.setDirectory(settings.globalPath.value_or(directory));
  const std::string oddName =
      otherKindsExtension(settings.imageSeq, InputKind::kImageSequence);
  if (!oddName.empty()) logLine(TBK_LOG_WARNING, oddName);
  if (!sequence.write(settings.imageSeq)) return 1;
  logWrote(tbkPrintable(settings.imageSeq) + ": " +
           std::to_string(sequence.size()) +
           (sequence.size() == 1 ? " image" : " images"));
  // The file is written, but a directory left out makes it incomplete.
  return scan.unreadable.empty() ? 0 : kIncompleteListing;
}

}  // namespace tobrik
