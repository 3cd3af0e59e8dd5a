// The image sequence reader with its way of reading chosen by the caller,
// and faults injected into it, for tests and benchmarks (an internal
// header, never installed): load() and loadFromString() read a document of
// some megabytes in pieces on several threads, and anything smaller with
// one parser; both must give the same names, directory and errors.
#ifndef TOBRIK_IO_SEQUENCETEXT_H_
#define TOBRIK_IO_SEQUENCETEXT_H_

#include <functional>
#include <string>
#include <string_view>

#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Reads the document `text` into `names` and `directory` (its "dir" and
// "/", or the empty text), cut into up to `pieces` pieces parsed on
// `threads` threads when that can stand in for one parse (`inPieces`, when
// given, says whether it did), else with one parser.  `release`, when given,
// receives stretches of the text the pieces no longer need (the text must
// still read the same afterwards, for a serial parse).  Returns what load()
// returns; on failure `names` and `directory` are unspecified.
tbkLoadStatus readSequenceText(
    std::string_view text, unsigned pieces, unsigned threads,
    tbkImageSequence& names, std::string& directory, bool* inPieces,
    const std::function<void(std::string_view)>& release);

// The faults a test can have the reader meet.
enum class ReadFault {
  outOfMemory,  // an allocation fails (std::bad_alloc, or no mapping)
  threadStart,  // the pieces' threads cannot start (std::system_error)
};

// For tests only: the `nth` time from now (1: the next) that any reader
// reaches a point where `fault` can happen, it happens there; 0 disarms.
// The points of outOfMemory are the memory of a large file and of its
// pieces' names, each name an accepted Image gives, and the joining of the
// names to those a sequence holds.  Returns what was left of the countdown
// before (0: none armed, or the fault happened).  Not to be armed while
// another thread reads.
int injectReadFault(ReadFault fault, int nth);

}  // namespace tobrik

#endif  // TOBRIK_IO_SEQUENCETEXT_H_
