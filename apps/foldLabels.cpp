/*
 * Turns the text of a fold label file into scene ranges and rows of test folds. The path overload
 * opens the file and hands the stream to the other one, which pulls tokens one at a time through a
 * single reader: two for the header, then four fields plus a list of folds per scene. Each scene
 * adds one range and one row together, so the two containers grow in step. A failure is logged
 * with its place in the file, and whatever this call had appended is removed.
 */
#include "foldLabels.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "tbkLogger.h"

// Binary search relies on the ascending order that appendRow() sets up. `scene` is not checked and
// must be below size(); a fold that is not in the row, even one past the fold count, gives -1.
int FoldLabelTable::mark(size_t scene, int fold) const {
  const std::vector<int>& tests = testFolds_[scene];
  return std::binary_search(tests.begin(), tests.end(), fold) ? 1 : -1;
}

void FoldLabelTable::appendRow(std::vector<int> testFolds) {
  std::sort(testFolds.begin(), testFolds.end());
  // std::unique drops only adjacent repeats, so the sort has to come first: {2, 0, 2} becomes {0,
  // 2}.
  testFolds.erase(std::unique(testFolds.begin(), testFolds.end()),
                  testFolds.end());
  testFolds_.push_back(std::move(testFolds));
}

namespace {

// Longest token text quoted in a message; longer ones are cut.
constexpr size_t kQuotedTokenLength = 40;

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Splits a stream into white-space separated tokens and reads them as signed
// 32-bit integers.  Reads no further than the token asked for.
class IntegerReader {
 public:
  enum Status { kOk, kEnd, kNotInteger, kOutOfRange };

  explicit IntegerReader(std::istream& in) : buffer_(in.rdbuf()) {}

  // `value` is meaningful only after kOk. The buffer is used directly, so the end of input shows
  // in the returned status and not in the stream's flags.
  Status next(int32_t& value) {
    token_.clear();
    if (buffer_ == nullptr) return kEnd;
    // sgetc() peeks without consuming, and snextc() steps on and then peeks. The white space that
    // ends a token therefore stays unread until the next call.
    int c = buffer_->sgetc();
    while (c != EOF && isSpace(c)) c = buffer_->snextc();
    if (c == EOF) return kEnd;
    bool longToken = false;
    while (c != EOF && !isSpace(c)) {
      if (token_.size() < kQuotedTokenLength) {
        token_.push_back(static_cast<char>(c));
      } else {
        longToken = true;
      }
      c = buffer_->snextc();
    }
    Status status = parse(value);
    if (longToken) {
      token_ += "...";
      // Only the kept prefix was parsed, so a good result says nothing about the whole token. A
      // prefix with a non-digit stays kNotInteger.
      if (status == kOk) status = kOutOfRange;  // digits beyond 40 places
    }
    return status;
  }

  // The text of the last token read, cut to a readable length.
  const std::string& token() const { return token_; }

 private:
  // Needs a non-empty token, which next() ensures by stopping at the end of input first.
  Status parse(int32_t& value) const {
    size_t i = 0;
    bool negative = false;
    if (token_[0] == '+' || token_[0] == '-') {
      negative = token_[0] == '-';
      i = 1;
    }
    // A lone sign has no digits.
    if (i == token_.size()) return kNotInteger;
    int64_t magnitude = 0;
    bool overflow = false;
    for (; i < token_.size(); ++i) {
      char d = token_[i];
      if (d < '0' || d > '9') return kNotInteger;
      // Once past the limit the sum stops growing, so it cannot overflow 64 bits, but the
      // remaining characters are still checked: 99999999999x is not an integer rather than out of
      // range.
      if (!overflow) {
        magnitude = magnitude * 10 + (d - '0');
        // The limit is 2147483648, one above the largest int32_t, so that -2147483648 is accepted;
        // without the minus sign the range check below rejects it.
        overflow = magnitude > int64_t{1} << 31;
      }
    }
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (overflow || signedValue < std::numeric_limits<int32_t>::min() ||
        signedValue > std::numeric_limits<int32_t>::max()) {
      return kOutOfRange;
    }
    value = static_cast<int32_t>(signedValue);
    return kOk;
  }

  std::streambuf* buffer_;
  std::string token_;
};

// Keeps references only, so the path and the output must outlive it.
class LabelFileError {
 public:
  LabelFileError(const std::string& path, ConsoleOut& out)
      : path_(path), out_(out) {}

  void report(const std::string& where, const std::string& problem) {
    out_.flush();  // the scene lines so far come first
    if (tbkLogger::getLogLevel() < TBK_LOG_ERROR) return;
    tbkLogger::logMessage(
        TBK_LOG_ERROR,
        "cannot read fold label file " + path_ + ": " + where + ": " + problem);
  }

  // Reports a token that could not be read as an integer.
  void reportToken(const std::string& where, IntegerReader::Status status,
                   const IntegerReader& reader) {
    switch (status) {
      case IntegerReader::kEnd:
        report(where, "unexpected end of file");
        break;
      case IntegerReader::kNotInteger:
        report(where, "\"" + reader.token() + "\" is not an integer");
        break;
      default:
        report(where, "\"" + reader.token() +
                          "\" is out of range (a signed 32-bit integer)");
        break;
    }
  }

 private:
  const std::string& path_;
  ConsoleOut& out_;
};

std::string sceneText(int64_t scene) {
  return "scene " + std::to_string(scene);
}

}  // namespace

int readFoldLabels(std::istream& in, const std::string& path,
                   std::vector<SceneRange>& ranges, FoldLabelTable& table,
                   ConsoleOut& out) {
  IntegerReader reader(in);
  LabelFileError error(path, out);
  int32_t sceneCount = -1;
  int32_t foldCount = -1;
  IntegerReader::Status status = reader.next(sceneCount);
  if (status == IntegerReader::kOk) status = reader.next(foldCount);
  if (status != IntegerReader::kOk) {
    error.reportToken("header", status, reader);
    return -1;
  }
  if (sceneCount > 0 && foldCount < 0) {
    error.report("header", "fold count " + std::to_string(foldCount) +
                               " is negative while " +
                               std::to_string(sceneCount) +
                               " scenes are declared");
    return -1;
  }

  // On a malformed record the tables go back to what the caller passed.
  const size_t rangesBefore = ranges.size();
  const size_t rowsBefore = table.size();
  auto fail = [&]() {
    ranges.resize(rangesBefore);
    table.truncate(rowsBefore);
    return -1;
  };

  // Rows grow record by record: the declared count is never trusted for
  // sizing, since a file may declare far more scenes than it holds.
  // Counted in 64 bits: s + 1 must not overflow at INT32_MAX scenes.
  for (int64_t s = 1; s <= sceneCount; ++s) {
    out.put("\n Processing scene label ");
    out.putInt(s);
    int32_t fields[4];
    for (int32_t& field : fields) {
      status = reader.next(field);
      if (status != IntegerReader::kOk) {
        error.reportToken(sceneText(s), status, reader);
        return fail();
      }
    }
    std::vector<int> testFolds;
    // A count of zero or less reads no folds, and the scene becomes training data in every fold.
    for (int32_t t = 0; t < fields[3]; ++t) {
      int32_t fold;
      status = reader.next(fold);
      if (status != IntegerReader::kOk) {
        error.reportToken(sceneText(s), status, reader);
        return fail();
      }
      if (fold < 1 || fold > foldCount) {
        error.report(sceneText(s), "fold number " + std::to_string(fold) +
                                       " is outside 1 to " +
                                       std::to_string(foldCount));
        return fail();
      }
      // The file counts folds from 1 and the table from 0: fold 3 is stored as 2.
      testFolds.push_back(fold - 1);
    }
    // Appended only once the whole record has been read; fields[0] is read to keep the position
    // but not used.
    ranges.push_back(SceneRange{fields[1], fields[2]});
    table.appendRow(std::move(testFolds));
  }
  return foldCount;
}

int readFoldLabels(const std::string& path, std::vector<SceneRange>& ranges,
                   FoldLabelTable& table, ConsoleOut& out) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    // Saved at once, because later library calls may overwrite errno.
    int reason = errno;
    LabelFileError(path, out).report("cannot open", std::strerror(reason));
    return -1;
  }
  return readFoldLabels(in, path, ranges, table, out);
}
