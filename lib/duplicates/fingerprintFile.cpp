#include "duplicates/fingerprintFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/csvRecord.h"
#include "base/parallel.h"
#include "base/regularFile.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

constexpr std::string_view kHeader = "# tobrik fingerprints ";
constexpr std::string_view kColumns =
    "index,name,size,mtimeNs,width,height,exact,exactOf,pixels,difference,"
    "decoded,blank,problem,oriented,cropped";
constexpr size_t kFields = 15;
// After "images" in the header of a file made with -anyOrientation.
constexpr std::string_view kAnyOrientation = ", any orientation";
constexpr std::string_view kOfPixels = "pixels";
constexpr std::string_view kOfCoefficients = "coefficients";
constexpr const char* kNoProblemGiven =
    "not decoded, says the fingerprint file, which gives no reason";

// Quotes a field only when it holds a comma, a quote or a line end, and doubles the quotes inside,
// which nextRecord() undoes: a,"b" is written as "a,""b""".
void appendField(std::string& line, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

// Fills sixteen digits from the last to the first, so leading zeros are kept and the reader can
// insist on 16 characters: 255 becomes 00000000000000ff.
void appendHex(std::string& line, uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  char text[16];
  for (int d = 15; d >= 0; --d) {
    text[d] = kDigits[value & 15];
    value >>= 4;
  }
  line.append(text, sizeof text);
}

// Whether the line at `at` holds nothing (before its LF or CR LF, or the
// text's end); moves `at` past it when it does.
bool skipBlankLine(std::string_view text, size_t& at) {
  size_t end = at;
  if (end < text.size() && text[end] == '\r') ++end;
  if (end < text.size() && text[end] != '\n') return false;
  at = std::min(end + 1, text.size());
  return true;
}

// Succeeds only when the whole text is one number in range: for "12x" from_chars() stops at the x,
// short of `end`. `value` may have been changed even then, so it counts only after a true result.
template <typename T>
bool readNumber(const std::string& text, T& value, int base = 10) {
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, value, base);
  return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// 16 hex digits.
bool readHex(const std::string& text, uint64_t& value) {
  return text.size() == 16 && readNumber(text, value, 16);
}

bool readFlag(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

// Appends `hashes` as 16 hex digits each, a space between.
template <size_t N>
void appendHexes(std::string& line, const std::array<uint64_t, N>& hashes) {
  for (size_t k = 0; k < N; ++k) {
    if (k > 0) line += ' ';
    appendHex(line, hashes[k]);
  }
}

// Reads `field` (N hashes of 16 hex digits, a space between, or none) into
// `hashes`; `known` says whether there were any.  Returns whether it reads.
template <size_t N>
bool readHexes(const std::string& field, std::array<uint64_t, N>& hashes,
               bool& known) {
  known = !field.empty();
  if (field.empty()) return true;
  constexpr size_t kHex = 16;
  if (field.size() != N * (kHex + 1) - 1) return false;
  for (size_t k = 0; k < N; ++k) {
    const size_t at = k * (kHex + 1);
    if (k > 0 && field[at - 1] != ' ') return false;
    if (!readHex(field.substr(at, kHex), hashes[k])) return false;
  }
  return true;
}

std::string lineText(size_t line) { return "line " + std::to_string(line); }

// Returns the part numbers `parts` (ascending) as a Slurm array list: runs
// of three or more as "first-last" ("3,5-7,500").
std::string partList(const std::vector<uint32_t>& parts) {
  std::string list;
  for (size_t i = 0; i < parts.size();) {
    size_t last = i;
    while (last + 1 < parts.size() && parts[last + 1] == parts[last] + 1) {
      ++last;
    }
    if (!list.empty()) list += ",";
    list += std::to_string(parts[i]);
    if (last >= i + 2) {
      list += "-" + std::to_string(parts[last]);
      i = last + 1;
    } else {
      ++i;
    }
  }
  return list;
}

// The files may have been made for more images than `input` holds, so the name is added only for
// an index that `input` has.
std::string imageText(size_t index, const tbkImageSequence& input) {
  std::string text = "image " + std::to_string(index);
  if (index < input.size()) {
    text += ", \"" + tbkPrintable(input.nameView(index)) + "\"";
  }
  return text;
}

}  // namespace

std::string FingerprintPart::text() const {
  return std::to_string(k) + "/" + std::to_string(n);
}

// Joins seconds and nanoseconds in one count, so 12 s and 5 ns give 12000000005. When stat()
// fails, the result is a default FileStamp and the reason is not passed on.
FileStamp fileStamp(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {};
  return FileStamp{static_cast<int64_t>(status.st_size),
                   static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                       static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

FileState fileState(const std::string& path) {
  struct stat status;
  FileState state;
  if (::stat(path.c_str(), &status) != 0) return state;
  state.stamp =
      FileStamp{static_cast<int64_t>(status.st_size),
                static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                    static_cast<int64_t>(status.st_mtim.tv_nsec)};
  state.ctimeNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 +
                  static_cast<int64_t>(status.st_ctim.tv_nsec);
  state.device = static_cast<uint64_t>(status.st_dev);
  state.inode = static_cast<uint64_t>(status.st_ino);
  return state;
}

int64_t fileClockNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t fileTimeTickNs(int64_t mtimeNs) {
  if (mtimeNs % 1000000000 == 0) return int64_t{2} * 1000000000;
  timespec tick{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) {
    return int64_t{10} * 1000000;
  }
  // At least a millisecond: the file system may round the clock's time.
  return std::max<int64_t>(
      static_cast<int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec, 1000000);
}

std::string fingerprintText(const FingerprintFile& file) {
  std::string text(kHeader);
  text += std::to_string(kFingerprintVersion) + " part " + file.part.text() +
          " of " + std::to_string(file.images) + " images" +
          (file.anyOrientation ? std::string(kAnyOrientation) : "") + "\n";
  text += kColumns;
  text += '\n';
  text.reserve(text.size() + file.entries.size() * 120);
  for (const FingerprintEntry& e : file.entries) {
    text += std::to_string(e.index);
    text += ',';
    appendField(text, e.name);
    text += ',' + std::to_string(e.stamp.size) + ',' +
            std::to_string(e.stamp.mtimeNs) + ',' +
            std::to_string(e.print.width) + ',' +
            std::to_string(e.print.height) + ',';
    if (e.print.decoded) {
      appendHex(text, e.print.exact);
      text += ',';
      text += e.print.coefficients ? kOfCoefficients : kOfPixels;
    } else {
      text += ',';
    }
    text += ',';
    if (e.print.coefficients && e.print.pixelsKnown) {
      appendHex(text, e.print.pixels);
    }
    text += ',';
    appendHex(text, e.print.difference);
    text += e.print.decoded ? ",1," : ",0,";
    text += e.print.blank ? "1," : "0,";
    appendField(text, e.print.problem);
    text += ',';
    if (e.print.orientedKnown) appendHexes(text, e.print.oriented);
    text += ',';
    if (e.print.croppedKnown) appendHexes(text, e.print.cropped);
    text += '\n';
  }
  return text;
}

namespace {

// Fails for a version word of line 1 that this tobrik does not read.
Status checkVersion(const std::string& word) {
  int version = 0;
  if (!readNumber(word, version)) {
    return Status::failure("line 1: no version number after \"" +
                           std::string(kHeader) + "\"");
  }
  // What the files of each older version hold that this tobrik no longer
  // compares with what it makes now.  Version 1's difference hashes come
  // from whole decodes, which would not match the reduced ones of the images
  // decoded now; version 2's leave transparency out and JPEGs without an
  // exact fingerprint; version 3's exact fingerprint of a JPEG whose
  // orientation tag turns nothing (1, as most cameras write it) differs from
  // the one such a JPEG gets now, so that its byte-for-byte copy, decoded
  // later, would be no exact copy of it, its pictures below 65 x 57 pixels
  // have crop hashes that pictures decoded now lack, and its pictures under
  // 9 pixels wide or high have difference hashes from grids that INTER_AREA
  // enlarged, where they are now stretched by whole pixels first.
  static const char* const kNoLongerCompared[] = {
      "difference hashes", "fingerprints of transparent images and JPEGs",
      "exact fingerprints of JPEGs with an orientation tag that turns "
      "nothing, crop hashes of small pictures and difference hashes of "
      "pictures under 9 pixels wide or high"};
  static_assert(std::size(kNoLongerCompared) == kFingerprintVersion - 1,
                "a reason for every older version");
  if (version >= 1 && version < kFingerprintVersion) {
    return Status::failure(
        "line 1: version " + std::to_string(version) +
        ", made by an older fingerprintImages whose " +
        kNoLongerCompared[version - 1] +
        " this tobrik no longer compares; make the file again with "
        "fingerprintImages");
  }
  if (version != kFingerprintVersion) {
    return Status::failure("line 1: version " + std::to_string(version) +
                           ", and this tobrik reads version " +
                           std::to_string(kFingerprintVersion) + " only");
  }
  return Status();
}

// Reads "part K/N of M images" (and ", any orientation" after it) of line 1
// into `file`, `counts` being the line from the version on and `space` the
// end of the version.
Status readPartCounts(std::string counts, size_t space, FingerprintFile& file) {
  unsigned long long k = 0, n = 0, images = 0;
  char tail[16] = {};
  if (counts.size() >= kAnyOrientation.size() &&
      counts.compare(counts.size() - kAnyOrientation.size(),
                     kAnyOrientation.size(), kAnyOrientation) == 0) {
    file.anyOrientation = true;
    counts.resize(counts.size() - kAnyOrientation.size());
  }
  if (space == std::string::npos ||
      std::sscanf(counts.c_str() + space, " part %llu/%llu of %llu %15s", &k,
                  &n, &images, tail) != 4 ||
      std::strcmp(tail, "images") != 0 || k < 1 || n < 1 || k > n ||
      n > kMaxParts) {
    return Status::failure(
        "line 1: no \"part K/N of M images\" (1 <= K <= "
        "N <= " +
        std::to_string(kMaxParts) + ") after the version");
  }
  file.part =
      FingerprintPart{static_cast<uint32_t>(k), static_cast<uint32_t>(n)};
  file.images = static_cast<size_t>(images);
  return Status();
}

// Reads line 1, `first` (without its line end): "# tobrik fingerprints
// <version> part K/N of M images", into `file`.
Status readHeaderLine(std::string_view first, FingerprintFile& file) {
  if (first.substr(0, kHeader.size()) != kHeader) {
    return Status::failure("line 1 is not \"" + std::string(kHeader) +
                           "<version> ...\": this is no fingerprint file");
  }
  const std::string rest(first.substr(kHeader.size()));
  const size_t space = rest.find(' ');
  if (Status known = checkVersion(rest.substr(0, space)); !known) return known;
  return readPartCounts(rest, space, file);
}

// Reads line 2 of `text`, at `at`: it must name the columns.
Status readColumnLine(std::string_view text, size_t& at) {
  std::vector<std::string> fields;
  std::string columns;
  if (at < text.size() && nextCsvRecord(text, at, fields)) {
    for (const std::string& field : fields) {
      columns += (columns.empty() ? "" : ",") + field;
    }
  }
  if (columns != kColumns) {
    return Status::failure(lineText(2) + " is not the column line \"" +
                           std::string(kColumns) + "\"");
  }
  return Status();
}

// Reads the fields of one entry into `e`, in the order of their columns;
// returns the name of the first that does not read, null when all do.
const char* readEntryFields(const std::vector<std::string>& fields,
                            FingerprintEntry& e) {
  if (!readNumber(fields[0], e.index)) return "index";
  if (!readNumber(fields[2], e.stamp.size) || e.stamp.size < -1) return "size";
  if (!readNumber(fields[3], e.stamp.mtimeNs)) return "mtimeNs";
  if (!readNumber(fields[4], e.print.width) || e.print.width < 0) {
    return "width";
  }
  if (!readNumber(fields[5], e.print.height) || e.print.height < 0) {
    return "height";
  }
  if (!readFlag(fields[10], e.print.decoded)) return "decoded";
  if (e.print.decoded ? !readHex(fields[6], e.print.exact)
                      : !fields[6].empty()) {
    return "exact";
  }
  if (e.print.decoded ? fields[7] != kOfPixels && fields[7] != kOfCoefficients
                      : !fields[7].empty()) {
    return "exactOf";
  }
  if (!fields[8].empty() &&
      (fields[7] != kOfCoefficients || !readHex(fields[8], e.print.pixels))) {
    return "pixels";
  }
  if (!readHex(fields[9], e.print.difference)) return "difference";
  if (!readFlag(fields[11], e.print.blank)) return "blank";
  if (!readHexes(fields[13], e.print.oriented, e.print.orientedKnown)) {
    return "oriented";
  }
  if (!readHexes(fields[14], e.print.cropped, e.print.croppedKnown)) {
    return "cropped";
  }
  return nullptr;
}

// Returns what the field `name` should hold, for the message about it: the
// hash lists have a shape of their own, and a wrong count of hashes is the
// likely slip in a file made by hand; the empty text for other fields.
std::string fieldShape(std::string_view name) {
  size_t hashes = 0;
  if (name == "oriented") {
    hashes = std::tuple_size_v<decltype(ImageFingerprint::oriented)>;
  } else if (name == "cropped") {
    hashes = std::tuple_size_v<decltype(ImageFingerprint::cropped)>;
  } else {
    return std::string();
  }
  return " (empty, or " + std::to_string(hashes) +
         " hashes of 16 hex digits, one space between)";
}

// Reads the record `fields` of line `line` into `e`, taking its texts.
Status readEntry(std::vector<std::string>& fields, size_t line,
                 FingerprintEntry& e) {
  if (fields.size() != kFields) {
    return Status::failure(lineText(line) + ": " +
                           std::to_string(fields.size()) + " fields, not " +
                           std::to_string(kFields));
  }
  if (const char* bad = readEntryFields(fields, e)) {
    return Status::failure(lineText(line) + ": the field " + bad +
                           " does not read" + fieldShape(bad));
  }
  e.name = std::move(fields[1]);
  e.print.coefficients = fields[7] == kOfCoefficients;
  e.print.pixelsKnown = !fields[8].empty();
  e.print.problem = std::move(fields[12]);
  // An image not decoded always has its reason written; a file edited or
  // made by another program may leave it out, and a warning without one
  // would leave the user guessing.
  if (!e.print.decoded && e.print.problem.empty()) {
    e.print.problem = kNoProblemGiven;
  }
  return Status();
}

// Fails when the entry of line `line`, image `index`, is not in the part of
// `file` or does not come after the entries read before it.
Status checkEntryIndex(const FingerprintFile& file, size_t index, size_t line) {
  const bool outside = index >= file.images || !file.part.holds(index);
  if (outside ||
      (!file.entries.empty() && index <= file.entries.back().index)) {
    return Status::failure(
        lineText(line) + ": image index " + std::to_string(index) +
        (outside ? " is not in part " + file.part.text() + " of " +
                       std::to_string(file.images) + " images"
                 : " does not come after " +
                       std::to_string(file.entries.back().index)));
  }
  return Status();
}

}  // namespace

Status readFingerprintText(std::string_view text, FingerprintFile& file) {
  file = FingerprintFile{};
  // A byte-order mark, as some editors put before UTF-8 text.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const size_t firstEnd = text.find('\n');
  std::string_view first = text.substr(
      0, firstEnd == std::string_view::npos ? text.size() : firstEnd);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (Status header = readHeaderLine(first, file); !header) return header;
  size_t at = firstEnd == std::string_view::npos ? text.size() : firstEnd + 1;
  if (Status columns = readColumnLine(text, at); !columns) return columns;
  std::vector<std::string> fields;
  size_t line = 2;
  while (at < text.size()) {
    const size_t recordStart = at;
    ++line;
    if (skipBlankLine(text, at)) continue;
    if (!nextCsvRecord(text, at, fields)) {
      return Status::failure(lineText(line) +
                             ": a quoted field is not closed where it ends");
    }
    FingerprintEntry e;
    if (Status read = readEntry(fields, line, e); !read) return read;
    if (Status after = checkEntryIndex(file, e.index, line); !after) {
      return after;
    }
    // Line ends inside quoted names count as lines too.
    line += static_cast<size_t>(std::count(text.begin() + recordStart,
                                           text.begin() + at, '\n')) -
            (at <= text.size() && text[at - 1] == '\n' ? 1 : 0);
    file.entries.push_back(std::move(e));
  }
  const size_t expected = file.part.countOf(file.images);
  if (file.entries.size() != expected) {
    return Status::failure("holds " + std::to_string(file.entries.size()) +
                           " of the " + std::to_string(expected) +
                           " images of part " + file.part.text() +
                           " (a file cut short?)");
  }
  return Status();
}

namespace {

// Reads every file of `paths` into `files`, by position.
Status readFiles(const std::vector<std::string>& paths,
                 std::vector<FingerprintFile>& files) {
  files.assign(paths.size(), FingerprintFile());
  for (size_t f = 0; f < paths.size(); ++f) {
    Status read;
    try {
      std::string bytes;
      const Status unread =
          readRegularFile(paths[f], DirectoryProblem::isDirectory, bytes);
      read = unread ? readFingerprintText(bytes, files[f]) : unread;
    } catch (const std::bad_alloc&) {
      read = Status::failure("out of memory");
    }
    if (!read) {
      return read.within("cannot read fingerprint file " +
                         tbkPrintable(paths[f]));
    }
  }
  return Status();
}

// Fails when the files were made for sequences of different sizes.
Status checkOneSequence(const std::vector<std::string>& paths,
                        const std::vector<FingerprintFile>& files) {
  for (size_t f = 1; f < files.size(); ++f) {
    if (files[f].images != files[0].images) {
      return Status::failure(
          "fingerprint files " + tbkPrintable(paths[0]) + " and " +
          tbkPrintable(paths[f]) + " were made for sequences of " +
          std::to_string(files[0].images) + " and " +
          std::to_string(files[f].images) +
          " images: they are parts of no one fingerprinting");
    }
  }
  return Status();
}

// The files' parts grouped by their N: per N, (K - 1, file) sorted by K.
using PartsByCount =
    std::map<uint32_t, std::vector<std::pair<uint32_t, size_t>>>;

// Returns "fingerprint files <paths> do not cover the <M> images they were
// made for", the paths named all when few: a thousand parts would make a
// line of 15 KB.
std::string uncoveredText(const std::vector<std::string>& paths,
                          size_t images) {
  std::string all;
  const size_t namedFiles = paths.size() <= 4 ? paths.size() : 3;
  for (size_t f = 0; f < namedFiles; ++f) {
    all += (f == 0 ? "" : ", ") + tbkPrintable(paths[f]);
  }
  if (namedFiles < paths.size()) {
    all += " and " + std::to_string(paths.size() - namedFiles) + " more";
  }
  return "fingerprint files " + all + " do not cover the " +
         std::to_string(images) + " images they were made for";
}

// Fails when parts of one fingerprinting (all of `byParts` of one N) are
// missing, naming them all at once, with what makes them again.
Status checkMissingParts(const std::vector<FingerprintFile>& files,
                         const PartsByCount& byParts,
                         const std::string& uncovered) {
  if (byParts.size() != 1) return Status();
  const uint32_t n = files[0].part.n;
  const auto& parts = byParts.begin()->second;
  std::vector<uint32_t> missing;
  auto held = parts.begin();
  for (uint32_t k = 1; k <= n && k - 1 < files[0].images; ++k) {
    while (held != parts.end() && held->first < k - 1) ++held;
    if (held == parts.end() || held->first != k - 1) missing.push_back(k);
  }
  if (missing.empty()) return Status();
  const std::string list = partList(missing);
  return Status::failure(uncovered + ": " +
                         (missing.size() == 1 ? "part " : "parts ") + list +
                         " of " + std::to_string(n) +
                         (missing.size() == 1 ? " is missing; resubmit it"
                                              : " are missing; resubmit them") +
                         " with --array=" + list);
}

// Fails when the parts of `files` do not hold every image once.
Status checkCoverage(const std::vector<std::string>& paths,
                     const std::vector<FingerprintFile>& files,
                     const tbkImageSequence& input) {
  if (files.empty()) return Status();
  // Image i is held by the files of each N whose K - 1 is i % N.  Each N
  // keeps its files sorted by K, not a slot per part: the memory is that
  // of the files given, whatever N they name.
  PartsByCount byParts;
  for (size_t f = 0; f < files.size(); ++f) {
    byParts[files[f].part.n].emplace_back(files[f].part.k - 1, f);
  }
  for (auto& [n, parts] : byParts) std::sort(parts.begin(), parts.end());
  const std::string uncovered = uncoveredText(paths, files[0].images);
  if (Status whole = checkMissingParts(files, byParts, uncovered); !whole) {
    return whole;
  }
  const auto named = [&](size_t f) {
    return tbkPrintable(paths[f]) + " (part " + files[f].part.text() + ")";
  };
  for (size_t i = 0; i < files[0].images; ++i) {
    std::vector<size_t> holders;
    for (const auto& [n, parts] : byParts) {
      const uint32_t k = static_cast<uint32_t>(i % n);
      for (auto p = std::lower_bound(parts.begin(), parts.end(),
                                     std::make_pair(k, size_t{0}));
           p != parts.end() && p->first == k; ++p) {
        holders.push_back(p->second);
      }
    }
    if (holders.size() == 1) continue;
    if (holders.empty()) {
      return Status::failure(uncovered + ": " + imageText(i, input) +
                             " is in none of them");
    }
    return Status::failure(uncovered + " once: " + imageText(i, input) +
                           " is in both " + named(holders[0]) + " and " +
                           named(holders[1]));
  }
  return Status();
}

// Takes into `known` for every image of `input` the entry of `files` of its
// name whose stamp is the image file's now (stamps taken on `threads`
// threads), and lists the others as stale.
void takeCurrentEntries(const std::vector<FingerprintFile>& files,
                        const tbkImageSequence& input, unsigned threads,
                        KnownFingerprints& known) {
  std::unordered_map<std::string_view, std::vector<const FingerprintEntry*>>
      byName;
  for (const FingerprintFile& file : files) {
    for (const FingerprintEntry& e : file.entries) {
      byName[e.name].push_back(&e);
    }
  }
  const size_t n = input.size();
  known.prints.assign(n, ImageFingerprint{});
  known.stale.clear();
  // 0: no entry of the name; 1: one that fits; 2: entries, none fitting.
  std::vector<char> found(n, 0);
  forEachOnThreads(n, std::max(1u, threads), [&](size_t i) {
    auto entries = byName.find(input.nameView(i));
    if (entries == byName.end()) return;
    const FileStamp now =
        fileStamp(input.getDirectory() + std::string(input.nameView(i)));
    found[i] = 2;
    for (const FingerprintEntry* e : entries->second) {
      if (e->stamp == now) {
        known.prints[i] = e->print;
        found[i] = 1;
        return;
      }
    }
  });
  known.changed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (found[i] == 1) continue;
    known.stale.push_back(i);
    if (found[i] == 2) ++known.changed;
  }
}

}  // namespace

Status readFingerprintFiles(const std::vector<std::string>& paths,
                            const tbkImageSequence& input, unsigned threads,
                            KnownFingerprints& known) {
  std::vector<FingerprintFile> files;
  if (Status read = readFiles(paths, files); !read) return read;
  known.withoutOrientations.clear();
  for (size_t f = 0; f < files.size(); ++f) {
    if (!files[f].anyOrientation) {
      known.withoutOrientations = paths[f];
      break;
    }
  }
  if (Status one = checkOneSequence(paths, files); !one) return one;
  if (Status covered = checkCoverage(paths, files, input); !covered) {
    return covered;
  }
  takeCurrentEntries(files, input, threads, known);
  return Status();
}

}  // namespace tobrik
