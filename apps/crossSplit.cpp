/*
 * Splits an image sequence into a training and a test sequence per fold. runCrossSplit() works
 * from the settings parseCommandLine() fills: it reads the fold labels, checks the fold count,
 * loads the images, assigns them to folds, audits and writes the sets. The label reader's ranges
 * and table feed both the assignment and the audit. Progress text is buffered in one ConsoleOut,
 * so it is flushed where logger lines must come after it.
 */
#include "crossSplit.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "foldAssign.h"
#include "foldAudit.h"
#include "foldLabels.h"
#include "tbkImageSequence.h"
#include "tbkLogger.h"

bool parseCommandLine(int argc, const char* const* argv,
                      CrossSplitSettings& settings) {
  int next = 1;
  int remaining = argc - 1;
  // More than three left means argv[next + 1] exists for a value option. That value may still eat
  // into the last three: "-foldName a b c" starts with remaining 4, drops to 2 and is refused
  // below.
  while (remaining > 3) {
    const char* arg = argv[next];
    std::string* value = nullptr;
    if (std::strcmp(arg, "-createDir") == 0) {
      settings.createDir = true;
    } else if (std::strcmp(arg, "-foldName") == 0) {
      value = &settings.foldName;
    } else if (std::strcmp(arg, "-globalPath") == 0) {
      // emplace() sets the optional even if the argument is empty text, which keeps "given but
      // empty" apart from "not given".
      value = &settings.globalPath.emplace();
    } else if (std::strcmp(arg, "-prefix") == 0) {
      value = &settings.prefix.emplace();
    }
    if (value != nullptr) {
      *value = argv[next + 1];
      next += 2;
      remaining -= 2;
    } else {
      next += 1;
      remaining -= 1;
    }
  }
  if (remaining != 3) return false;
  settings.imageSeq = argv[next];
  settings.foldLabels = argv[next + 1];
  settings.outputFolder = argv[next + 2];
  return true;
}

void printUsage(std::ostream& err) {
  err << "TOBRIK (Version: 1.1)\n"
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

int fail(ConsoleOut& out, const std::string& message) {
  out.flush();  // the progress so far comes first
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, message);
  }
  return 1;
}

}  // namespace

int runCrossSplit(const CrossSplitSettings& settings, ConsoleOut& out) {
  std::vector<SceneRange> ranges;
  FoldLabelTable table;
  const int foldCount = readFoldLabels(settings.foldLabels, ranges, table, out);
  out.put("\n\nTotal folds\n");
  out.putInt(foldCount);

  // Both limits are checked before the count sizes the vectors below: cast to size_t, -1 would
  // become the largest possible size.
  if (foldCount < 0) {
    return fail(out, "no fold sets made: fold count " +
                         std::to_string(foldCount) + " is negative");
  }
  if (foldCount > kMaxFoldCount) {
    return fail(out, "no fold sets made: fold count " +
                         std::to_string(foldCount) + " is more than the " +
                         std::to_string(kMaxFoldCount) +
                         " folds crossSplit can make");
  }

  // The loader's warning, if any, must follow the total block.
  out.flush();
  tbkImageSequence input;
  input.load(settings.imageSeq);

  std::vector<tbkImageSequence> trainSets(static_cast<size_t>(foldCount));
  std::vector<tbkImageSequence> testSets(static_cast<size_t>(foldCount));
  assignImagesToFolds(input, ranges, table, foldCount, trainSets, testSets,
                      out);
  // The audit's warnings follow the image lines.
  out.flush();
  if (tbkLogger::getLogLevel() >= TBK_LOG_WARNING) {
    // The audit runs only when its warnings would be shown, and its findings do not change the
    // exit status.
    logFoldAudit(auditFolds(ranges, table, foldCount, input));
  }
  return writeFoldSets(settings, input, trainSets, testSets, foldCount) ? 0 : 1;
}
