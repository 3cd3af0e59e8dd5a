// The leak page, <report>.html: one self-contained HTML file (no network, no
// script, no font) that shows the split map, the per-fold table and, per
// fold, the leaking pairs as thumbnails side by side, so that a user can see
// whether two images are really one picture and where each one lies.
//
// Its cost is bounded by the pairs it shows, not by the collection: a
// LeakPageSelection keeps, while every pair streams past it, the closest
// `pairs` pairs of each fold, and only their images are decoded.
//
// Thread safety: a LeakPageSelection is filled by one thread;
// makeThumbnails() runs its own threads and only reads its arguments;
// leakPageHtml() is a pure function.
#ifndef TOBRIK_APPS_FOLDREPORT_LEAKPAGE_H_
#define TOBRIK_APPS_FOLDREPORT_LEAKPAGE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "duplicates/duplicateLeaks.h"
#include "duplicates/leakPairs.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// The pairs per fold the page shows unless -htmlPairs says otherwise.
constexpr size_t kDefaultPagePairs = 200;
// The members of one group of equal images named, the others counted.
constexpr size_t kGroupMembersShown = 20;
// The longest side of a thumbnail, in pixels.
constexpr int kThumbnailSide = 128;

// What the page shows of one fold.
// The pairs makeFoldLabels -duplicates left between its groups (its
// -keptLeaks file), each as keptKey(a, b), with its distance.
using KeptLeaks = std::unordered_map<uint64_t, int>;
inline uint64_t keptKey(size_t a, size_t b) {
  return uint64_t{static_cast<uint32_t>(std::min(a, b))} << 32 |
         static_cast<uint32_t>(std::max(a, b));
}

// Reads the kept leaks file `text` (named `path` in errors), written by
// makeFoldLabels -keptLeaks for `input`: the header
// "index,name,index2,name2,distance", then one pair per record.  Returns
// success, or why not, naming the line: another header, a record of other
// than five fields or with a quote not closed, an index that is not a whole
// number below the images, or a name other than the sequence's at that
// index (the file is of another sequence).
Status readKeptLeaks(std::string_view text, const std::string& path,
                     const tbkImageSequence& input, KeptLeaks& kept);

struct PageFold {
  size_t exactPairs = 0, nearPairs = 0;  // every pair, as counted
  size_t keptPairs = 0;                  // of them, kept leaks
  // The groups of equal images with pairs in the fold, by their position in
  // DuplicateReport::groups, each with its pairs there.
  std::vector<std::pair<size_t, size_t>> groups;
  // The pairs across groups shown, closest first, then by test, training
  // index.
  std::vector<LeakPair> pairs;
};

// Picks what the page shows from the stream of every leaking pair: per
// fold at most `most` entries, a group of equal images counting as one.
// The groups holding pairs (the first by position) take up to half of them
// while there are pairs across groups, all otherwise; the rest goes to the
// distances in turn, one pair at a time, each distance giving its pairs in
// index order (test, then training index); the pairs shown come closest
// first.
class LeakPageSelection {
 public:
  // With `kept`, which must outlive the selection, the kept leaks are
  // counted.
  LeakPageSelection(size_t folds, size_t most, const KeptLeaks* kept = nullptr);
  void add(const LeakPair& pair);
  // Returns the folds, each cut to `most` entries with the pairs sorted.
  std::vector<PageFold> finish();
  // Returns the kept leaks seen among the pairs added, as keptKey()s.
  const std::unordered_set<uint64_t>& keptSeen() const { return keptSeen_; }

 private:
  size_t most_;
  const KeptLeaks* kept_;
  std::unordered_set<uint64_t> keptSeen_;
  std::vector<PageFold> folds_;
  // Per fold, where each group stands in its PageFold::groups.
  std::vector<std::unordered_map<size_t, size_t>> groupAt_;
  // Per fold and distance, the lowest pairs by index (a heap).
  std::vector<std::vector<std::vector<LeakPair>>> byDistance_;
};

// One image made small: a data URI, or why there is none.
struct Thumbnail {
  std::string uri;  // "data:image/png;base64,..." or jpeg; empty: none
  int width = 0, height = 0;              // of the thumbnail
  int64_t fullWidth = 0, fullHeight = 0;  // of the image
  std::string problem;
};

// Returns the thumbnail of the image file whose bytes are `bytes`: at most
// kThumbnailSide pixels on its longer side, its aspect kept; a PNG when
// some pixel is not opaque, else a JPEG.  An image whose header declares
// more than `maxPixels` pixels (0: no limit) or that cannot be decoded gets
// no URI and the problem.
Thumbnail makeThumbnail(std::string_view bytes, int64_t maxPixels);

// Returns the thumbnails of the images `indices` of `input` (by image
// index), read and made on `threads` threads.
std::unordered_map<size_t, Thumbnail> makeThumbnails(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, int64_t maxPixels);

// Returns the images the page shows: the first of each group and both of
// each pair of `folds`, and the first `blank`
// blank images of `report`; ascending, each once.
std::vector<size_t> pageImages(const std::vector<PageFold>& folds,
                               const DuplicateReport& report, size_t blank);

// What the page is made of besides the pairs.
struct LeakPageParts {
  std::string title;     // "N images, S scenes, F folds"
  std::string sources;   // the two input files, as said at the top
  std::string_view map;  // the split map as PNG bytes
  // The per-fold table: a header row, then one row per fold.
  std::vector<std::vector<std::string>> table;
  std::string leaksFile;  // the leaks table's file name, for the link
  size_t blankShown = 0;  // the blank images in the strip
  // The kept leaks, marked as such when given.
  const KeptLeaks* kept = nullptr;
};

// Returns the page.  Names are HTML-escaped, bytes that are not UTF-8
// shown as U+FFFD.
std::string leakPageHtml(const LeakPageParts& parts,
                         const std::vector<PageFold>& folds,
                         const DuplicateReport& report, const ImageRoles& roles,
                         const tbkImageSequence& input,
                         const std::unordered_map<size_t, Thumbnail>& thumbs);

// Returns `text` for HTML text and attribute values: &, <, >, " and '
// escaped, bytes that are not UTF-8 replaced with U+FFFD.
std::string htmlEscaped(std::string_view text);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_LEAKPAGE_H_
