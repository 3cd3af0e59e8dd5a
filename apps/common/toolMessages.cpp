/*
 * Builds the short texts around a run's files: notes, hints at swapped inputs, warnings about
 * misleading output names, and CSV fields. The input hint judges a file by its first bytes, while
 * the output warning goes by the path alone, so that file need not exist yet. Notes pass through
 * the logger, whose message callback is process-wide state borrowed for one line when none is
 * installed.
 */
#include "common/toolMessages.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

void toStandardError(const char* message) {
  std::fprintf(stderr, "--- %s\n", message);
}

enum class Looks { kOther, kXml, kFoldLabels };

// Only the start is read: a wrong file may be large, and its first bytes
// tell the two kinds apart.
Looks lookAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char bytes[4096];
  in.read(bytes, sizeof bytes);
  // A file that cannot be opened gives a count of 0, so the text is empty and ends as kOther
  // below.
  const std::string head(bytes, static_cast<size_t>(in.gcount()));
  auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c));
  };
  auto digit = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  };
  size_t i = 0;
  while (i < head.size() && blank(head[i])) ++i;
  if (i < head.size() && head[i] == '<') return Looks::kXml;
  // A label file's header: the record count and the fold count.
  for (int number = 0; number < 2; ++number) {
    size_t start = i;
    while (i < head.size() && digit(head[i])) ++i;
    if (i == start) return Looks::kOther;
    size_t end = i;
    while (i < head.size() && blank(head[i])) ++i;
    // A number must end at a blank or at the end of the bytes read: "120 3" passes, "3.5 2" stops
    // at the point, and "120" alone fails when the second number is sought.
    if (i == end && i < head.size()) return Looks::kOther;
  }
  return Looks::kFoldLabels;
}

bool endsWith(const std::string& path, const char* extension) {
  const std::string wanted(extension);
  if (path.size() < wanted.size()) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    char c = path[path.size() - wanted.size() + i];
    // Only the path's letter is lowered, so `extension` must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(c)) != wanted[i]) return false;
  }
  return true;
}

}  // namespace

void logWrote(const std::string& what) { logNote("wrote " + what); }

void logNote(const std::string& line) {
  if (tbkLogger::getLogLevel() < TBK_LOG_MESSAGE) return;
  if (tbkLogger::getMessageCallback() != nullptr) {
    tbkLogger::logMessage(TBK_LOG_MESSAGE, line);
    return;
  }
  // Reached only with no callback installed, so setting null afterwards restores what was there.
  tbkLogger::setMessageCallback(toStandardError);
  tbkLogger::logMessage(TBK_LOG_MESSAGE, line);
  tbkLogger::setMessageCallback(nullptr);
}

std::string wrongOrderHint(const std::string& path, InputKind expected) {
  const Looks looks = lookAt(path);
  if (expected == InputKind::kImageSequence && looks == Looks::kFoldLabels) {
    return " (this looks like a fold label file: are <imageSeq> and "
           "<foldLabels> in the wrong order?)";
  }
  if (expected == InputKind::kFoldLabels && looks == Looks::kXml) {
    return " (this looks like an image sequence, which is XML: are "
           "<imageSeq> and <foldLabels> in the wrong order?)";
  }
  return {};
}

std::string otherKindsExtension(const std::string& path, InputKind written) {
  const std::string shown = tbkPrintable(path);
  if (written == InputKind::kFoldLabels && endsWith(path, ".xml")) {
    return "fold label file " + shown +
           " is named like an image sequence (.xml); fold label files are "
           "text, as .txt";
  }
  if (written == InputKind::kImageSequence && endsWith(path, ".txt")) {
    return "image sequence " + shown +
           " is named like a fold label file (.txt); image sequences are XML, "
           "as .xml";
  }
  return {};
}

void appendCsvNumber(std::string& out, int64_t value) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits;
  // to_chars() writes no terminator, hence the end pointer.
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, done.ptr);
}

void appendCsvName(std::string& out, std::string_view name) {
  if (name.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(name);
    return;
  }
  out.push_back('"');
  for (char c : name) {
    // The extra quote goes before the inner one: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace tobrik
