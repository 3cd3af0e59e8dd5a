// Fuzzes the writer: a directory and names made of what XML 1.0 can carry
// (valid UTF-8 without control characters other than TAB, LF and CR) must
// come back unchanged from write() and load().
//
// The input is split at NUL bytes: the first piece is the directory, the
// others are names.  Bytes that do not start a character XML can carry are
// dropped, so every input gives a case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Returns the length of the XML 1.0 character encoded at p (at most `left`
// bytes), or 0 when the bytes there are not one.
size_t xmlCharLength(const uint8_t* p, size_t left) {
  uint8_t b = p[0];
  if (b < 0x80) return (b >= 0x20 || b == 0x09 || b == 0x0a || b == 0x0d);
  size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  if (length == 0 || length > left || b > 0xf4) return 0;
  uint32_t code = b & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3f);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10ffff) return 0;
  if ((code >= 0xd800 && code <= 0xdfff) || code == 0xfffe || code == 0xffff) {
    return 0;
  }
  return length;
}

}  // namespace

}  // namespace tobrik

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tobrik;
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size;) {
    if (data[i] == 0) {
      pieces.emplace_back();
      ++i;
      continue;
    }
    size_t length = xmlCharLength(data + i, size - i);
    if (length == 0) {
      ++i;
      continue;
    }
    pieces.back().append(reinterpret_cast<const char*>(data + i), length);
    i += length;
  }

  tbkImageSequence sequence;
  sequence.setDirectory(pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) sequence.appendName(pieces[i]);

  check(sequence.storageProblem().empty());
  tbkImageSequence back;
  check(back.loadFromString(sequence.toXml()).accepted);
  check(back.getDirectory() == (pieces[0].empty() ? "" : pieces[0] + "/"));
  check(back.size() == pieces.size() - 1);
  for (size_t i = 1; i < pieces.size(); ++i) {
    check(back.nameView(i - 1) == pieces[i]);
  }
  return 0;
}
