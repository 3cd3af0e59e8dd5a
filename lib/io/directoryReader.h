// The directory reader behind tbkImageSequence::appendImageTree(), and a way
// for tests to put another in its place: read errors partway through a
// directory, or entries without a type (file systems that leave d_type
// unknown), are rare on the machines tests run on, so a test stands in a
// reader that makes them.
//
// Reading may run on any thread.  Replacing the reader is process-wide and
// unsynchronised: tests replace it while no walk runs.
#ifndef TOBRIK_IO_DIRECTORYREADER_H_
#define TOBRIK_IO_DIRECTORYREADER_H_

#include <functional>

namespace tobrik {

// Receives one entry: its name and its d_type (DT_REG, DT_DIR, DT_LNK, ...,
// or DT_UNKNOWN when the file system does not say).
using DirectoryVisitor =
    std::function<void(const char* name, unsigned char type)>;

// Reads the entries of the open directory `fd` and hands each to a visitor.
// Returns 0 after the last entry, or the errno of the read that failed.
using DirectoryReader =
    std::function<int(int fd, const DirectoryVisitor& visit)>;

// The system's reader: calls `visit` for every entry of the open directory
// `fd` ("." and ".." included) in the order the system gives, reading
// through a duplicate of `fd`; `fd` stays open (its read position, shared
// with the duplicate, is then at the end).  Returns 0,
// or the errno of the failure (the duplicate or a readdir that failed); the
// entries before a failure have been visited.
int readDirectoryEntries(int fd, const DirectoryVisitor& visit);

// Makes appendImageTree() read every directory through `reader` (an empty
// one: readDirectoryEntries).  Returns the reader that was in place.
DirectoryReader replaceDirectoryReader(DirectoryReader reader);

}  // namespace tobrik

#endif  // TOBRIK_IO_DIRECTORYREADER_H_
