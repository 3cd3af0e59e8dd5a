// tbkImageSequence: an ordered list of image file names under one base
// directory, the unit that image collections are stored and exchanged in.
//
// The path of an image is the directory text followed directly by its name;
// no separator is inserted, so directories read from a file or produced by a
// directory scan end in "/".  A sequence is stored as a small XML file:
//
//   <ImageSequence
//     dir="/data/set1"
//     version="1.0">
//     <Image name="clip_00001/frame_0000001.png"/>
//   </ImageSequence>
//
// Names are held packed (one character buffer plus end offsets), so a million
// names cost one allocation rather than a million.  readImage() decodes an
// image into a new cv::Mat of the caller's; fetchImage() keeps what it decoded
// in the sequence, which so owns at most one image, the last one fetchImage()
// delivered; copies take the directory and the names but never that image.
//
// Thread safety: tbkImageSequence is a plain value.  Its const methods
// (readImage(), nameView(), write() among them) may be called from several
// threads at once on one sequence; a non-const method, fetchImage() included,
// needs the sequence to itself, with no other thread using it meanwhile.
// Different sequences, copies included, share nothing.  The reports of load()
// and write() go through tbkLogger, which any thread may call.
#ifndef TOBRIK_IO_TBKIMAGESEQUENCE_H_
#define TOBRIK_IO_TBKIMAGESEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tobrik/tobrikExport.h"

// How appendImageTree() walks a directory tree, and what it found there.
// A plain value: several threads may read one, one thread at a time changes
// it (the walk fills it, so each walk needs its own).
struct tbkTreeScan {
  bool recursive = true;  // false: the top directory only
  // Extensions taken, lower case and without the dot, compared without
  // regard to ASCII case; empty: the still-image formats OpenCV reads.
  std::vector<std::string> extensions;
  // When set, called with the name (the path relative to the top, "/"
  // between the parts) of every file with a wanted extension; a file for
  // which it returns true is left out and counted in `excluded`.  Called
  // from the walking thread only.
  std::function<bool(std::string_view name)> exclude;

  // Filled by the walk.
  size_t directoriesVisited = 0;
  // Directories below the top that could not be opened or read to their
  // end, "path: reason"; none of their images or subdirectories is listed.
  std::vector<std::string> unreadable;
  // Images found per extension (as written in the file names, lower case).
  std::vector<std::pair<std::string, size_t>> perExtension;
  // Files left out by `exclude` (not in perExtension).
  size_t excluded = 0;
};

// The extensions appendImageTree() takes by default.
TOBRIK_EXPORT const std::vector<std::string>& tbkDefaultImageExtensions();

// What load() made of a file: accepted, or why not.  A plain value, like
// tbkTreeScan.
struct tbkLoadStatus {
  bool accepted = false;
  // Empty when accepted; else the system's reason ("No such file or
  // directory"), or expat's ("line 3, column 7: not well-formed (invalid
  // token)"), or what the document lacks.
  std::string reason;
  explicit operator bool() const { return accepted; }
};

class TOBRIK_EXPORT tbkImageSequence {
 public:
  // An empty sequence whose directory is "." (no "/" after it).
  tbkImageSequence();
  // Copies the directory and the names; the copy holds no cached image.
  tbkImageSequence(const tbkImageSequence& other);
  // Takes the directory and the names; releases this sequence's cached image
  // and takes none.
  tbkImageSequence& operator=(const tbkImageSequence& other);
  // Take the directory, the names and the cached image of `other`, which is
  // left without a cached image, fit to be assigned to or destroyed.
  tbkImageSequence(tbkImageSequence&& other) noexcept;
  tbkImageSequence& operator=(tbkImageSequence&& other) noexcept;
  ~tbkImageSequence();

  // Returns the number of names.
  size_t size() const { return ends_.size(); }

  // Returns a copy of the name at `index`; the empty text when `index` is at
  // or past size().
  std::string nameAt(size_t index) const;

  // Returns the name at `index` without copying it (empty when out of range).
  // The view is valid until the sequence is next changed.
  std::string_view nameView(size_t index) const;

  // Appends a copy of `name` (duplicates and empty names are allowed).
  void appendName(std::string_view name);

  // Appends the names [first, last) of `source` in their order; indices past
  // source.size() are clamped.  `source` may be this sequence.
  void appendNames(const tbkImageSequence& source, size_t first, size_t last);

  // Makes room for `names` more names of `bytes` characters in total, so that
  // appending them does not reallocate.
  void reserve(size_t names, size_t bytes);

  // Returns the directory text.
  const std::string& getDirectory() const { return directory_; }

  // Replaces the directory with `directory` exactly; no "/" is added.
  void setDirectory(const std::string& directory) { directory_ = directory; }

  // Appends the names of the image sequence file at `path` and sets the
  // directory to its "dir" value followed by "/" (the empty text when the
  // root has no "dir").  A file that is missing, empty or not an accepted
  // image sequence leaves the sequence unchanged and is logged as the warning
  // "image sequence <path> is empty".  Returns whether the file was accepted,
  // with the reason when it was not; throws nothing (memory that cannot be
  // had is the reason "out of memory").
  tbkLoadStatus load(const std::string& path);

  // Like load(), logging nothing: for a caller that reports the refusal
  // itself, with its reason, and would otherwise show a warning that the
  // file "is empty" before saying that it does not exist.
  tbkLoadStatus loadQuietly(const std::string& path);

  // Like load(), from the file's bytes in memory, logging nothing.
  tbkLoadStatus loadFromString(std::string_view text);

  // Writes the sequence as an image sequence file at `path`, whole or not at
  // all: into a temporary file beside it, renamed over `path` once written
  // and closed.  Returns true on success; otherwise `path` is as it was and
  // "cannot write image sequence <path>: <reason>" is logged as an error.  A
  // sequence whose directory or a name cannot be stored in XML (a control
  // byte other than TAB, LF and CR, or bytes that are not UTF-8) is refused.
  // An empty directory is written without "dir", so it reads back empty.
  bool write(const std::string& path) const;

  // Returns the bytes that write() puts into the file, whatever the names.
  std::string toXml() const;

  // Returns the empty text when write() can store the directory and every
  // name; else what is wrong with the first that cannot be stored, as in
  // 'name 3 "a\x01" cannot be stored in XML (byte 1 is the control byte
  // 0x01)'.
  std::string storageProblem() const;

  // Appends every entry of the directory `dir` whose name contains `pattern`
  // ("." and ".." included), sets the directory to `dir` + "/" and sorts all
  // names by unsigned byte value.  A directory that cannot be read adds no
  // names; returns false in that case.
  bool scanDirectory(const std::string& dir, const std::string& pattern);

  // Appends the image files under the directory `dir` (every subdirectory,
  // unless scan.recursive is off), named by their path relative to `dir`
  // with "/" between the parts, sorted by unsigned byte value; sets the
  // directory to `dir` without trailing "/" and then one "/".  Files and
  // directories whose name begins with "." are skipped, symbolic links to
  // directories are not followed, links to files are listed (also where the
  // file system gives no entry types).  The walk holds a bounded number of
  // descriptors and no call-stack frame per level, whatever the depth.
  // Returns false, with `error` set to the system's reason, when `dir`
  // itself cannot be opened or read to its end; a subdirectory that cannot
  // be is noted in scan.unreadable and left out whole.  Files that
  // scan.exclude takes are left out and counted in scan.excluded.
  bool appendImageTree(const std::string& dir, tbkTreeScan& scan,
                       std::string& error);

  // Returns true when every name has the extension (the text from its last
  // ".") of the first name; false when there are no names or the first name
  // has no ".".
  bool hasCommonExtension() const;

  // Decodes directory + name at `index` as a three-channel BGR image and
  // flips it about its horizontal axis.  Returns that image, which shares
  // nothing with the sequence; an empty image when the file cannot be decoded
  // or `index` is at or past size().  Only regular files are read, and
  // opening one never blocks (a FIFO or a device named in the sequence gives
  // an empty image).  The file is read whole into memory and decoded from
  // there.
  cv::Mat readImage(size_t index) const;

  // The same, refusing an image whose header declares more than `maxPixels`
  // pixels (0: no limit but the decoder's own) before it is decoded.  Returns
  // the image; an empty one with `problem` set to the reason (the system's
  // for a file that cannot be read, "out of memory" when decoding needed more
  // than there was, ...) when there is none, else `problem` empty.
  // `warnings`, when given, gets what the codec said while decoding
  // ("libjpeg warning: Corrupt JPEG data: ...", "libpng error: ...", "; "
  // between them; empty when it said nothing), for a delivered image and a
  // refused one alike; PNG and JPEG codecs print nothing themselves.
  cv::Mat readImage(size_t index, int64_t maxPixels, std::string& problem,
                    std::string* warnings = nullptr) const;

  // What readPreview() delivers: an image at least as large as asked for,
  // decoded at a fraction of the full size where the decoder can reduce
  // while it decodes (JPEG: libjpeg's DCT scaling), else readImage()'s.
  struct Preview {
    cv::Mat image;       // flipped as readImage()'s
    int scale = 1;       // > 1: one grey channel at 1/scale of each side;
                         // 1: readImage()'s full three-channel image (or
                         // four, BGRA, when asked for with alpha)
    int64_t width = 0;   // the full image's size: the header's before any
    int64_t height = 0;  // rotation when reduced, else the decoded image's
  };

  // Like readImage(), decoding a JPEG at the largest of 1/8, 1/4 and 1/2 of
  // its header's size that leaves the smaller side at least `minSide`
  // pixels, in grey; any other format, or a JPEG too small to reduce, is
  // decoded whole as readImage() does.  Returns the preview; an empty image
  // with `problem` set when there is none, and `warnings`, as readImage().
  Preview readPreview(size_t index, int64_t maxPixels, int minSide,
                      std::string& problem,
                      std::string* warnings = nullptr) const;

  // The same; with `withAlpha`, an image decoded whole that carries
  // transparency comes as four channels, BGRA (scale 1), its colour channels
  // those of readImage(): a PNG with an alpha channel or a tRNS chunk, or an
  // image of another format that OpenCV decodes unchanged with 8-bit alpha.
  // Every other image is delivered as without.  `minSide` 0 decodes whole.
  Preview readPreview(size_t index, int64_t maxPixels, int minSide,
                      std::string& problem, std::string* warnings,
                      bool withAlpha) const;

  // Like readImage(), keeping the image as the cached image and releasing the
  // one held before (also when there is no new one).  Returns the cached
  // image, valid until the next fetchImage(), an assignment to the sequence
  // or its end; nullptr when readImage() gives an empty image.
  const cv::Mat* fetchImage(size_t index);

  // The same with readImage()'s pixel limit, reason and warnings.
  const cv::Mat* fetchImage(size_t index, int64_t maxPixels,
                            std::string& problem,
                            std::string* warnings = nullptr);

 private:
  // The image fetchImage() delivered last, if any.  It belongs to this
  // sequence alone: a copy starts without one and an assignment releases the
  // one held, so the sequence's own copy and move operations are the
  // defaulted ones.
  class CachedImage {
   public:
    CachedImage() = default;
    CachedImage(const CachedImage&) {}
    CachedImage& operator=(const CachedImage& other) {
      if (this != &other) image.release();
      return *this;
    }
    CachedImage(CachedImage&& other) noexcept : image(std::move(other.image)) {
      other.image.release();
    }
    CachedImage& operator=(CachedImage&& other) noexcept {
      if (this != &other) {
        image = std::move(other.image);
        other.image.release();
      }
      return *this;
    }
    ~CachedImage() = default;

    cv::Mat image;  // empty when no image is cached
  };

  std::string directory_;
  std::string chars_;         // all names, back to back
  std::vector<size_t> ends_;  // ends_[i]: end of name i in chars_
  CachedImage cached_;

  size_t beginOf(size_t index) const {
    return index == 0 ? 0 : ends_[index - 1];
  }
  // Takes what an accepted file gave: appends the names of `staged` (taking
  // its buffers when this holds none) and sets the directory.
  void adopt(tbkImageSequence& staged, std::string directory);
};

#endif  // TOBRIK_IO_TBKIMAGESEQUENCE_H_
