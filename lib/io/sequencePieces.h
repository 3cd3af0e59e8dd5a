// The parallel read of a large image sequence document: the text cut before
// start tags, each piece parsed on a thread of its own, and the names joined
// in order (an internal header, never installed).  Whenever the pieces could
// differ from one parse, or their memory or threads cannot be had, the
// functions say so and the caller reads through one parser.
//
// The functions share no state between calls: several threads may each read
// their own document at once.
#ifndef TOBRIK_IO_SEQUENCEPIECES_H_
#define TOBRIK_IO_SEQUENCEPIECES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Returns how many pieces a document of `bytes` bytes is read in: 0 or 1
// for one parser.
unsigned piecesFor(size_t bytes);

// Parses `text` in up to `pieces` pieces on `threads` threads.  Returns
// whether that stood in for one parser: `names` and `directory` (its "dir"
// and "/", or empty) then hold the result; false, also when the pieces'
// memory or threads cannot be had, sends the caller to one parser.
// `release`, when given, receives the stretches of the text that expat has
// taken, so that the caller can drop them while the rest is parsed (a
// serial parse after a false must still find the text there).  `textDone`,
// when given, is called once the text is no longer needed, before the names
// come together.
bool tryPieces(std::string_view text, unsigned pieces, unsigned threads,
               tbkImageSequence& names, std::string& directory,
               const std::function<void(std::string_view)>& release,
               const std::function<void()>& textDone);

// Reads the open file `fd` of `size` bytes whole into memory of its own,
// then in `pieces` pieces.  Returns what tryPieces() returns; false as well
// when the file is no sequence that may be cut, or could not be read whole
// as it was.
bool readInPieces(int fd, size_t size, unsigned pieces, tbkImageSequence& names,
                  std::string& directory);

}  // namespace tobrik

#endif  // TOBRIK_IO_SEQUENCEPIECES_H_
