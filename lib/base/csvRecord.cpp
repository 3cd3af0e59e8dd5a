// The one CSV record reader, shared by the fingerprint files and the kept
// leaks that foldReport reads.
#include "base/csvRecord.h"

namespace tobrik {

namespace {

// Reads the quoted field that starts at `at` (on its opening quote) into
// `field`, moving `at` to the comma or line end after it (past a CR before
// the LF); returns false for a quote that is not closed or is followed by
// anything else.
bool readQuotedField(std::string_view text, size_t& at, std::string& field) {
  ++at;
  for (;;) {
    if (at >= text.size()) return false;
    if (text[at] == '"') {
      if (at + 1 < text.size() && text[at + 1] == '"') {
        field += '"';
        at += 2;
        continue;
      }
      ++at;
      break;
    }
    field += text[at++];
  }
  if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') {
    ++at;
  }
  return at >= text.size() || text[at] == ',' || text[at] == '\n';
}

// Reads the unquoted field at `at` into `field`, moving `at` to the comma
// or line end after it; a CR before the LF is no part of the field.
void readPlainField(std::string_view text, size_t& at, std::string& field) {
  const size_t end = text.find_first_of(",\n", at);
  const size_t stop = end == std::string_view::npos ? text.size() : end;
  size_t last = stop;
  if (stop < text.size() && text[stop] == '\n' && last > at &&
      text[last - 1] == '\r') {
    --last;
  }
  field.assign(text.substr(at, last - at));
  at = stop;
}

}  // namespace

bool nextCsvRecord(std::string_view text, size_t& at,
                   std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  for (;;) {
    field.clear();
    if (at < text.size() && text[at] == '"') {
      if (!readQuotedField(text, at, field)) return false;
    } else {
      readPlainField(text, at, field);
    }
    fields.push_back(field);
    if (at >= text.size()) return true;
    if (text[at++] == '\n') return true;
  }
}

}  // namespace tobrik
