// The XML text helpers: name comparison, the escapes of attribute values and
// the check of what they can store, with word-at-a-time scanners for the
// common case of a name that needs nothing.  No state but constant tables:
// any thread may call them at any time.
#include "io/xmlText.h"

#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

std::string hexByte(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[c >> 4] + kHex[c & 15];
}

}  // namespace

const char* escapeOf(unsigned char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '"':
      return "&quot;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\r':
      return "&#13;";
    default:
      return nullptr;
  }
}

namespace {

struct EscapeTable {
  bool special[256] = {};
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      special[c] = escapeOf(static_cast<unsigned char>(c)) != nullptr;
    }
  }
};
const EscapeTable kEscapes;

}  // namespace

// Names are scanned eight bytes at a step: a word is looked at byte by byte
// only when it holds a quote, an ampersand, a less-than sign or a byte below 14
// (the three white-space escapes lie there).
const char* findSpecial(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  auto hasByte = [](uint64_t word, unsigned char c) {
    uint64_t v = word ^ (kOnes * c);
    return (v - kOnes) & ~v & kHighs;
  };
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t below14 = (word - kOnes * 14) & ~word & kHighs;
    if ((below14 | hasByte(word, '"') | hasByte(word, '&') |
         hasByte(word, '<')) == 0) {
      continue;
    }
    for (const char* q = p; q != p + 8; ++q) {
      if (kEscapes.special[static_cast<unsigned char>(*q)]) return q;
    }
  }
  for (; p != end; ++p) {
    if (kEscapes.special[static_cast<unsigned char>(*p)]) return p;
  }
  return end;
}

// Eight bytes at a step: the common case of a name, which needs no closer
// look.
bool isPlainAscii(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighs;
    uint64_t v = word ^ (kOnes * 0x7F);
    uint64_t is7F = (v - kOnes) & ~v & kHighs;
    if ((word & kHighs) | below20 | is7F) return false;
  }
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string unfitForXmlText(const std::string& what, std::string_view text,
                            const std::string& problem) {
  return what + " \"" + tbkPrintable(text) + "\" cannot be stored in XML (" +
         problem + ")";
}

Status xmlStorable(std::string_view text) {
  if (isPlainAscii(text.data(), text.data() + text.size())) return Status();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return Status::failure("byte " + std::to_string(i) +
                               " is the control byte " + hexByte(c));
      }
      ++i;
      continue;
    }
    const size_t length = utf8Length(text.substr(i));
    if (length == 0) {
      return Status::failure("byte " + std::to_string(i) + " (" + hexByte(c) +
                             ") is not UTF-8");
    }
    // U+FFFE and U+FFFF are not XML characters.
    if (c == 0xEF && bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE) {
      return Status::failure("bytes " + std::to_string(i) + " to " +
                             std::to_string(i + 2) + " are U+FFF" +
                             (bytes[i + 2] == 0xBE ? "E" : "F") +
                             ", which XML excludes");
    }
    i += length;
  }
  return Status();
}

}  // namespace tobrik
