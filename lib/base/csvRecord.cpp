// The one CSV record reader, shared by the fingerprint files and the kept
// leaks that foldReport reads.
#include "base/csvRecord.h"

namespace tobrik {

bool nextCsvRecord(std::string_view text, size_t& at,
                   std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  for (;;) {
    field.clear();
    if (at < text.size() && text[at] == '"') {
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
      if (at < text.size() && text[at] != ',' && text[at] != '\n') {
        return false;
      }
    } else {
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
    fields.push_back(field);
    if (at >= text.size()) return true;
    if (text[at++] == '\n') return true;
  }
}

}  // namespace tobrik
