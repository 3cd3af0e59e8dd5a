// XML text helpers of the image sequence file: comparing names, finding and
// escaping the bytes an attribute value cannot carry as they are (an internal
// header, never installed).
//
// Plain functions of their arguments, with no state: any thread may call them
// at any time.
#ifndef TOBRIK_IO_XMLTEXT_H_
#define TOBRIK_IO_XMLTEXT_H_

#include <cstring>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tobrik {

// Returns whether the NUL-terminated texts are equal, ASCII letters compared
// without regard to case.  Inline: the reader compares every element's name
// and attribute names with it, and a call costs more than the few bytes.
inline bool equalsIgnoreAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Returns the replacement of a byte that an attribute value cannot carry as
// it is (markup characters, and the white space that readers turn into
// blanks), or null when the byte stands for itself.
const char* escapeOf(unsigned char c);

// Returns the first byte in [p, end) that needs escaping, or end.
const char* findSpecial(const char* p, const char* end);

// Returns whether [p, end) holds only printable ASCII (0x20 to 0x7E).
bool isPlainAscii(const char* p, const char* end);

// Returns success when `text` can be stored in an attribute value (UTF-8
// without control bytes other than TAB, LF and CR, nor U+FFFE or U+FFFF);
// else the failure that says what is wrong, as in "byte 4 is the control
// byte 0x1B" or "byte 2 (0xE9) is not UTF-8".
Status xmlStorable(std::string_view text);

// Returns the error text for `text` that xmlStorable() refused:
// '<what> "<text, printable>" cannot be stored in XML (<problem>)'.
std::string unfitForXmlText(const std::string& what, std::string_view text,
                            const std::string& problem);

// Appends `text` to `sink` (anything with append(const char*, size_t)), each
// byte that needs it escaped.
template <typename Sink>
void appendEscaped(Sink& sink, std::string_view text) {
  const char* run = text.data();
  const char* end = run + text.size();
  for (;;) {
    const char* special = findSpecial(run, end);
    sink.append(run, static_cast<size_t>(special - run));
    if (special == end) return;
    const char* replacement = escapeOf(static_cast<unsigned char>(*special));
    sink.append(replacement, std::strlen(replacement));
    run = special + 1;
  }
}

}  // namespace tobrik

#endif  // TOBRIK_IO_XMLTEXT_H_
