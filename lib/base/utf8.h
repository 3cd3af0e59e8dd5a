// UTF-8 as the project checks it: one well-formed character at a time (an
// internal header, never installed).
//
// A plain function of its argument: any thread may call it at any time.
#ifndef TOBRIK_BASE_UTF8_H_
#define TOBRIK_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tobrik {

// Returns the length (2 to 4) of the well-formed UTF-8 sequence of more than
// one byte at the start of `text`: no overlong form, no surrogate, nothing
// above U+10FFFF.  Returns 0 when there is none there (an ASCII byte, a byte
// that starts no character, a sequence cut short or empty text).
size_t utf8Length(std::string_view text);

}  // namespace tobrik

#endif  // TOBRIK_BASE_UTF8_H_
