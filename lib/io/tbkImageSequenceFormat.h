// The image sequence file, piece by piece: the header, one line per image,
// and the closing line, exactly as tbkImageSequence::write() puts them.
//
// Tools that write many files from the names of one sequence format each
// line once and reuse the bytes; what they write then reads back as the
// sequence would.
#ifndef TOBRIK_IO_TBKIMAGESEQUENCEFORMAT_H_
#define TOBRIK_IO_TBKIMAGESEQUENCEFORMAT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "tobrikExport.h"

// Returns the lines before the first image: with `directory` as the "dir"
// attribute, or without the attribute when `directory` is empty.
TOBRIK_EXPORT std::string sequenceFileHeader(std::string_view directory);

// Returns the closing line.
TOBRIK_EXPORT std::string_view sequenceFileFooter();

// Appends the line of one image, the name escaped as the file needs it.
TOBRIK_EXPORT void appendImageLine(std::string& out, std::string_view name);

// Returns the size in bytes of the line appendImageLine() gives for `name`.
TOBRIK_EXPORT size_t imageLineSize(std::string_view name);

// Puts that line at `out`, which has room for imageLineSize(name) bytes, and
// returns the end of what it put.  Lets several threads format the lines of
// one buffer, each into its own part.
TOBRIK_EXPORT char* putImageLine(char* out, std::string_view name);

// Returns the empty text when `text` can be stored in an attribute value
// (UTF-8 without control bytes other than TAB, LF and CR); else what is
// wrong, as in "byte 4 is the control byte 0x1B" or "byte 2 (0xE9) is not
// UTF-8".
TOBRIK_EXPORT std::string xmlStorageProblem(std::string_view text);

// Returns the error text for `text` that xmlStorageProblem() refused:
// '<what> "<text, printable>" cannot be stored in XML (<problem>)'.
TOBRIK_EXPORT std::string unfitForXmlText(const std::string& what,
                                          std::string_view text,
                                          const std::string& problem);

#endif  // TOBRIK_IO_TBKIMAGESEQUENCEFORMAT_H_
