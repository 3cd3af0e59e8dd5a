// Fingerprint files: the fingerprints of a sequence's images, made once by
// fingerprintImages and read back by the duplicate searches, so that the
// decoding (the whole cost of a search) is paid once and not on every run.
//
// The file is text, CSV after one header line:
//
//   # tobrik fingerprints 4 part 1/3 of 20000 images
//   index,name,size,mtimeNs,width,height,exact,exactOf,pixels,difference,decoded,blank,problem,oriented,cropped
//   0,clip_01/f0.png,48213,1714032000123456789,256,256,9a0c...,pixels,,0f1e...,1,0,,,0f3e...
//   1,clip_01/f1.jpg,912345,1714032000123456789,1920,1080,5d21...,coefficients,,71e3...,1,0,,,71c3...
//
// "3" is the format's version (version 1, with whole-decode difference
// hashes, and version 2, whose fingerprints leave transparency out and
// JPEGs without an exact one, are refused with a line that says to make the
// file again).
// Part K/N holds the images i (0-based, of the M the sequence held) with i %
// N == K - 1; 1/1 holds them all.  Per image: its index and name in the
// sequence, its file's size in bytes and modification time in nanoseconds
// since 1970 (-1 and 0 when it could not be looked at), the full image's
// width and height (0 when not decoded), the exact fingerprint as 16
// lower-case hex digits and what it is of (`pixels`, or `coefficients` for a
// JPEG read through them; both empty when not decoded), the pixels' hash of
// a JPEG read through its coefficients that was also decoded whole (else
// empty), the difference hash, whether it was decoded (1/0), whether it is
// blank (1/0), why it could not be decoded (empty when it was), and the
// difference hashes of the picture in orientations 1 to 7 (see
// Orientation), 16 hex digits each, a space between, in a file whose
// header ends "images, any orientation" (made with -anyOrientation; empty
// otherwise and for images not decoded), and the difference hashes of the
// picture's centre with 3% and with 10% of each side cut off (see
// croppedSourceHashes(); empty for images not decoded).  Fields
// holding a comma, a quote, CR or LF are quoted, quotes doubled (RFC 4180);
// lines end in LF.
//
// Thread safety: the functions keep no state; any thread may call them.
#ifndef TOBRIK_DUPLICATES_FINGERPRINTFILE_H_
#define TOBRIK_DUPLICATES_FINGERPRINTFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "duplicates/imageFingerprint.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// The version fingerprintText() writes and readFingerprintText() reads.
constexpr int kFingerprintVersion = 4;

// The most parts a sequence is fingerprinted in: what fingerprintImages
// -part takes and what a fingerprint file may say.
constexpr uint32_t kMaxParts = 1000000;

// The K-th of N interleaved parts of a sequence (1 <= k <= n <= kMaxParts).
struct FingerprintPart {
  uint32_t k = 1;
  uint32_t n = 1;
  // Returns whether image `index` belongs to this part.
  bool holds(size_t index) const { return index % n == k - 1; }
  // Returns the number of the first `images` images that the part holds.
  size_t countOf(size_t images) const {
    return images / n + (images % n > k - 1 ? 1 : 0);
  }
  // Returns "K/N".
  std::string text() const;
};

// What says that a file is unchanged: its size and modification time.
struct FileStamp {
  int64_t size = -1;    // -1: the file could not be looked at
  int64_t mtimeNs = 0;  // nanoseconds since 1970
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtimeNs == o.mtimeNs;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// Returns the stamp of the file at `path` (links followed); size -1 when it
// cannot be looked at.
FileStamp fileStamp(const std::string& path);

// What a file looked like to stat(): beside its stamp, what changes with
// any write to it even where the stamp does not (its change time, and its
// identity, for a file replaced under its name).  Taken before and after a
// decode, it tells whether the bytes read are the file's bytes now.
struct FileState {
  FileStamp stamp;
  int64_t ctimeNs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileState& o) const {
    return stamp == o.stamp && ctimeNs == o.ctimeNs && device == o.device &&
           inode == o.inode;
  }
  bool operator!=(const FileState& o) const { return !(*this == o); }
};

// Returns the state of the file at `path` (links followed); stamp.size -1
// when it cannot be looked at.
FileState fileState(const std::string& path);

// Returns the time, in nanoseconds since 1970, of the clock that file times
// are taken from (the kernel's coarse clock).
int64_t fileClockNowNs();

// Returns how far apart two file times must be for the later to be surely
// of a later write, for a file whose modification time is `mtimeNs`: the
// file clock's tick, or 2 s for a time of whole seconds (file systems that
// keep no finer times).
int64_t fileTimeTickNs(int64_t mtimeNs);

struct FingerprintEntry {
  size_t index = 0;
  std::string name;
  FileStamp stamp;
  ImageFingerprint print;
};

struct FingerprintFile {
  FingerprintPart part;
  size_t images = 0;  // the sequence's size when it was fingerprinted
  // Made with -anyOrientation: the decoded images' entries hold their
  // oriented hashes.
  bool anyOrientation = false;
  std::vector<FingerprintEntry> entries;  // ascending by index
};

// Returns the file's text (header line, column line, one line per entry).
std::string fingerprintText(const FingerprintFile& file);

// Reads `text` into `file`; a UTF-8 byte-order mark before it, CR LF line
// ends and blank lines are taken as a text editor leaves them.  Returns
// success, or the failure ("line 4: ...") for a first line that is not a
// fingerprint header or names more than kMaxParts parts, a version other
// than kFingerprintVersion, a second line that is not the column line, a
// line that does not have the thirteen fields or holds a field that does not
// read, an index outside the part or not ascending, or fewer entries than
// the part holds.  An image not decoded whose problem is empty gets one
// that says so.  The memory taken is bound by the text's size.
Status readFingerprintText(std::string_view text, FingerprintFile& file);

// The fingerprints of a sequence's images taken from fingerprint files.
struct KnownFingerprints {
  std::vector<ImageFingerprint> prints;  // by image index
  // Images with no entry, or whose file's stamp is not the entry's now:
  // their prints are to be made again.  Ascending.
  std::vector<size_t> stale;
  // How many of `stale` have entries of their name, none with the file's
  // size and modification time now (changed, or copied without their
  // times); the others are in no file.
  size_t changed = 0;
  // The first of the files made without -anyOrientation (empty when none
  // was): their entries hold no oriented hashes.
  std::string withoutOrientations;
};

// Reads the fingerprint files `paths` and takes, for every image of
// `input`, the entry of the same name whose stamp is the image file's now
// (stamps taken on `threads` threads).  A name the sequence holds more than
// once is one file, so each of its places gets that entry; of entries of one
// name, the first (in the order of `paths`, then of the file) whose stamp
// fits is taken.  Returns success, or the failure: a file that cannot
// be read (the system's reason) or does not read as a fingerprint file, files
// made for sequences of different sizes, or files whose parts do not cover
// the images they were made for exactly once (naming the files and the first
// image missing or doubled; when the files are parts of one N, every part
// missing, by number, as a Slurm --array list).  Every failure names its
// file, running out of memory while reading one included.
Status readFingerprintFiles(const std::vector<std::string>& paths,
                            const tbkImageSequence& input, unsigned threads,
                            KnownFingerprints& known);

}  // namespace tobrik

#endif  // TOBRIK_DUPLICATES_FINGERPRINTFILE_H_
