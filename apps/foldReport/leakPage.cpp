/*
 * Builds a self-contained HTML page that shows leaking test/training pairs as thumbnails.
 * LeakPageSelection is fed one pair at a time through add(), counts them all but stores a bounded
 * number, and finish() then picks the entries of each fold. pageImages() derives from that choice
 * the images to draw, makeThumbnails() decodes them on several threads into data URIs, and
 * leakPageHtml() joins folds, roles and thumbnails into one text. The last step looks thumbnails
 * up by image index, so pageImages() and the page writer have to agree on which images are drawn.
 * An image that cannot be read or decoded costs its picture, not the page. readKeptLeaks() parses
 * the optional list of kept pairs, which both the counting and the page consult.
 */
#include "foldReport/leakPage.h"

#include <algorithm>
#include <charconv>
#include <opencv2/imgcodecs.hpp>  // the IMREAD_ and IMWRITE_ flags only
#include <opencv2/imgproc.hpp>
#include <tuple>

#include "base/csvRecord.h"
#include "base/parallel.h"
#include "base/regularFile.h"
#include "base/utf8.h"
#include "folds/foldAudit.h"
#include "io/imageHeader.h"
#include "io/openCvCodecs.h"
#include "io/pngEncode.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

// An empty kept list is stored as null, so add() has a single test for "nothing to mark". The
// three per-fold vectors are sized here once, and add() indexes them by fold number without a
// check.
LeakPageSelection::LeakPageSelection(size_t folds, size_t most,
                                     const KeptLeaks* kept)
    : most_(most),
      kept_(kept != nullptr && !kept->empty() ? kept : nullptr),
      folds_(folds),
      groupAt_(folds),
      byDistance_(folds) {}

namespace {

// The order within one distance: that of the JSON's first pairs.
bool indexBefore(const LeakPair& a, const LeakPair& b) {
  // The test index decides and the training index breaks ties: (3, 9) comes before (3, 12), which
  // comes before (4, 0).
  return std::make_pair(a.testIndex, a.trainIndex) <
         std::make_pair(b.testIndex, b.trainIndex);
}

}  // namespace

// Expects pair.fold from 0 to the fold count less one, and a distance that is not negative, as
// both become vector indices. The pair is counted before anything is dropped, so the page's totals
// stay true however few entries are shown.
void LeakPageSelection::add(const LeakPair& pair) {
  const size_t f = static_cast<size_t>(pair.fold);
  PageFold& fold = folds_[f];
  ++(pair.exact ? fold.exactPairs : fold.nearPairs);
  // A pair can leak in more than one fold: keptPairs counts it in each of them, while keptSeen_
  // gathers the keys over all folds.
  if (kept_ != nullptr) {
    const uint64_t key = keptKey(pair.testIndex, pair.trainIndex);
    if (kept_->count(key) > 0) {
      ++fold.keptPairs;
      keptSeen_.insert(key);
    }
  }
  // Pairs inside a group of equal images are only counted, per group. groupAt_ maps the group to
  // its slot in fold.groups: groups 7, 2, 7 arriving in that order use slots 0, 1, 0 and leave (7,
  // 2 pairs) and (2, 1 pair). The number of groups is not limited here; finish() cuts the list.
  if (pair.group != kAcrossGroups) {
    const auto at = groupAt_[f].emplace(pair.group, fold.groups.size());
    if (at.second) fold.groups.emplace_back(pair.group, 0);
    ++fold.groups[at.first->second].second;
    return;
  }
  // This return also protects the heap code: with most_ at 0 the first branch below would never be
  // taken, and kept.front() would be called on an empty vector.
  if (most_ == 0) return;
  // Per distance a heap of the `most_` lowest pairs by index: the highest on
  // top, replaced by any lower one, so a million pairs cost a million small
  // steps.
  auto& buckets = byDistance_[f];
  // The distance is the bucket's index. Growing to d + 1 leaves empty buckets for distances not
  // seen, which finish() passes over.
  const size_t d = static_cast<size_t>(pair.distance);
  if (buckets.size() <= d) buckets.resize(d + 1);
  std::vector<LeakPair>& kept = buckets[d];
  if (kept.size() < most_) {
    kept.push_back(pair);
    std::push_heap(kept.begin(), kept.end(), indexBefore);
  } else if (indexBefore(pair, kept.front())) {
    // pop_heap moves the highest pair to the back, where it is overwritten. With most_ 2 and the
    // pairs (5, 1), (2, 3), (4, 0) the third replaces (5, 1), so (2, 3) and (4, 0) remain; another
    // order of arrival ends with the same two.
    std::pop_heap(kept.begin(), kept.end(), indexBefore);
    kept.back() = pair;
    std::push_heap(kept.begin(), kept.end(), indexBefore);
  }
}

// Call once, after the last add(): it reorders fold.groups, which makes the slots in groupAt_
// meaningless, empties the buckets and moves the folds out.
std::vector<PageFold> LeakPageSelection::finish() {
  for (size_t f = 0; f < folds_.size(); ++f) {
    PageFold& fold = folds_[f];
    auto& buckets = byDistance_[f];
    size_t pairs = 0;
    // Sorting turns each heap into index order, so that taking a bucket's first entries below
    // takes its lowest pairs. The sum counts stored pairs, at most most_ per distance, not all
    // that were found.
    for (auto& kept : buckets) {
      std::sort(kept.begin(), kept.end(), indexBefore);
      pairs += kept.size();
    }
    // Groups take at most half the room while there are pairs across
    // groups to show, so that neither kind hides the other.
    std::sort(fold.groups.begin(), fold.groups.end());
    // With most_ 200: no pairs leaves 200 places for groups, 30 pairs leave max(100, 170) = 170,
    // and 500 pairs leave max(100, 0) = 100. With most_ 1 and at least one pair the result is 0,
    // so the pair wins the only place.
    const size_t groupRoom =
        pairs == 0 ? most_
                   : std::max(most_ / 2, most_ - std::min(most_, pairs));
    // The groups are sorted by their position in the report, so the cut keeps the lowest
    // positions, not the groups with the most pairs. Places that groups leave unused go to the
    // pairs through `room`.
    if (fold.groups.size() > groupRoom) fold.groups.resize(groupRoom);
    // The rest goes to the distances in turn, one pair each, so that every
    // distance found is seen: a page of the closest pairs alone would show
    // none of the doubtful ones at the limit.
    size_t room = most_ - fold.groups.size();
    // With room 5 and buckets holding 3, 0, 1 and 4 pairs, the first round takes one from each of
    // the three filled buckets and the second takes one from the first and the last, giving 2, 0,
    // 1, 2. A round that finds nothing to take leaves `more` false and ends the loop, even with
    // room left.
    std::vector<size_t> taken(buckets.size(), 0);
    for (bool more = true; more && room > 0;) {
      more = false;
      for (size_t d = 0; d < buckets.size() && room > 0; ++d) {
        if (taken[d] < buckets[d].size()) {
          ++taken[d];
          --room;
          more = true;
        }
      }
    }
    // Going through the distances upwards makes fold.pairs run from closest to farthest, and by
    // index within a distance; the note that fold() prints relies on this order.
    for (size_t d = 0; d < buckets.size(); ++d) {
      fold.pairs.insert(
          fold.pairs.end(), buckets[d].begin(),
          buckets[d].begin() + static_cast<std::ptrdiff_t>(taken[d]));
    }
    buckets.clear();
  }
  // A member is not moved by a plain return, so without std::move the whole vector would be
  // copied.
  return std::move(folds_);
}

namespace {

// Turns each 3 bytes into four 6-bit digits and pads the last block with '='. The single byte 0x4D
// gives "TQ==", and the bytes 0x4D 0x61 give "TWE=".
std::string base64(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v =
        uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kDigits[(v >> s) & 63]);
  }
  // One or two bytes are left. Their missing low bits stay zero; two bytes fill three digits and
  // one byte fills two.
  if (i < bytes.size()) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Brings a decoded image to 8 bits and 3 or 4 channels (BGR, BGRA).
cv::Mat eightBitColour(cv::Mat image) {
  if (image.depth() == CV_16U) {
    // 65535 / 257 is exactly 255, so full white and full opacity survive the conversion;
    // makeThumbnail() depends on this when it tests alpha against 255.
    image.convertTo(image, CV_8U, 1.0 / 257.0);
  } else if (image.depth() != CV_8U) {
    // Other depths, such as floating point, have no fixed white level, so the image's own smallest
    // value becomes 0 and its largest 255. Brightness can therefore not be compared between two
    // such thumbnails.
    cv::normalize(image, image, 0, 255, cv::NORM_MINMAX, CV_8U);
  }
  // OpenCV gives grey and alpha as BGRA already.
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  return image;
}

}  // namespace

// Returns either a thumbnail with a data URI and its shown size, or one with an empty uri and the
// reason in `problem`. fullWidth and fullHeight are set as soon as decoding succeeds, so the
// caption can still give the size when a later step fails.
Thumbnail makeThumbnail(std::string_view bytes, int64_t maxPixels) {
  Thumbnail thumb;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const ImageHeaderSize header = readImageHeaderSize(data, bytes.size());
  // Tested on the header, before the decoder allocates anything for the pixels. A maxPixels of 0
  // or less switches the limit off, and an image of exactly maxPixels is still decoded.
  if (maxPixels > 0 && header.known &&
      header.width * header.height > maxPixels) {
    thumb.problem = "more pixels than -maxPixels allows";
    return thumb;
  }
  const bool jpeg = bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8;
  // A JPEG is decoded at the smallest scale that still fills the
  // thumbnail, which the decoder does at a fraction of the full cost.
  int flags = cv::IMREAD_UNCHANGED;
  if (jpeg) {
    flags = cv::IMREAD_COLOR;
    // The longer side picks the largest reduction that does not fall below the thumbnail's size. A
    // JPEG 5 times as long as kThumbnailSide is decoded at a quarter, 1.25 times the side, and
    // cv::resize does the rest. With an unknown header the 0 selects a decode at full size.
    const int64_t longer =
        header.known ? std::max(header.width, header.height) : 0;
    if (longer >= 8 * kThumbnailSide) {
      flags = cv::IMREAD_REDUCED_COLOR_8;
    } else if (longer >= 4 * kThumbnailSide) {
      flags = cv::IMREAD_REDUCED_COLOR_4;
    } else if (longer >= 2 * kThumbnailSide) {
      flags = cv::IMREAD_REDUCED_COLOR_2;
    }
  }
  cv::Mat image;
  try {
    if (Status decoded = openCvDecode(data, bytes.size(), flags, image);
        !decoded) {
      thumb.problem = decoded.message();
      return thumb;
    }
    if (image.empty()) {
      thumb.problem = "cannot be decoded";
      return thumb;
    }
    // The header's size comes first because a reduced decode makes image.cols and image.rows
    // smaller than the file's real size.
    thumb.fullWidth = header.known ? header.width : image.cols;
    thumb.fullHeight = header.known ? header.height : image.rows;
    image = eightBitColour(image);
    const int longer = std::max(image.cols, image.rows);
    if (longer > kThumbnailSide) {
      // Adding 0.5 rounds to the nearest pixel, and the minimum of 1 keeps very thin images alive:
      // with a side of 128, an image of 10000 x 3 would get a height of 0, which cv::resize
      // refuses.
      const double scale = static_cast<double>(kThumbnailSide) / longer;
      const cv::Size size(
          std::max(1, static_cast<int>(image.cols * scale + 0.5)),
          std::max(1, static_cast<int>(image.rows * scale + 0.5)));
      // INTER_AREA averages the source pixels under each target pixel, which avoids the moire
      // patterns that sampling gives when shrinking.
      cv::resize(image, image, size, 0, 0, cv::INTER_AREA);
    }
    bool opaque = true;
    // JPEG cannot hold transparency, so a single pixel with alpha below 255 sends the image to
    // PNG. When all are opaque the alpha channel is dropped, and the image takes the smaller JPEG
    // form.
    if (image.channels() == 4) {
      double least = 255;
      cv::Mat alpha;
      cv::extractChannel(image, alpha, 3);
      cv::minMaxLoc(alpha, &least);
      opaque = least >= 255;
      if (opaque) cv::cvtColor(image, image, cv::COLOR_BGRA2BGR);
    }
    std::vector<unsigned char> encoded;
    if (opaque) {
      if (Status made = openCvEncode(".jpg", image,
                                     {cv::IMWRITE_JPEG_QUALITY, 80}, encoded);
          !made) {
        thumb.problem = made.message();
        return thumb;
      }
      thumb.uri = "data:image/jpeg;base64," + base64(encoded);
    } else {
      encodePng(image, 9, encoded);
      thumb.uri = "data:image/png;base64," + base64(encoded);
    }
  } catch (const cv::Exception&) {
    // The OpenCV calls between decoding and encoding report failure by throwing. The uri is
    // cleared because appendThumb() shows a picture whenever it is not empty, and would then
    // ignore the problem.
    thumb.uri.clear();
    thumb.problem = "cannot be decoded";
    return thumb;
  }
  // The size after shrinking, from which appendThumb() works out the enlargement of small icons.
  thumb.width = image.cols;
  thumb.height = image.rows;
  return thumb;
}

// Each task writes only its own element of `made`, so the threads need no lock; the map, which
// does not allow concurrent inserts, is filled afterwards by the calling thread. Should an index
// occur twice, it is decoded twice and the first result stays.
std::unordered_map<size_t, Thumbnail> makeThumbnails(
    const tbkImageSequence& input, const std::vector<size_t>& indices,
    unsigned threads, int64_t maxPixels) {
  std::vector<Thumbnail> made(indices.size());
  forEachOnThreads(indices.size(), threads, [&](size_t k) {
    // Directory and name are joined with nothing between them, so the directory has to bring its
    // own separator.
    const std::string path =
        input.getDirectory() + std::string(input.nameView(indices[k]));
    std::string bytes;
    const Status read =
        readRegularFile(path, DirectoryProblem::notRegular, bytes);
    // An unreadable file ends this task only; its message appears on the page in place of the
    // picture.
    if (!read) {
      made[k].problem = read.message();
      return;
    }
    made[k] = makeThumbnail(bytes, maxPixels);
  });
  std::unordered_map<size_t, Thumbnail> thumbs;
  for (size_t k = 0; k < indices.size(); ++k) {
    thumbs.emplace(indices[k], std::move(made[k]));
  }
  return thumbs;
}

// Lists the images whose picture the page draws. It mirrors PageWriter: group() draws a group's
// first member, pair() both images, and bottom() the first blank ones. If a picture is added there
// but not here, the page says "no thumbnail". `blank` is a limit and may exceed the number of
// blank images.
std::vector<size_t> pageImages(const std::vector<PageFold>& folds,
                               const DuplicateReport& report, size_t blank) {
  std::vector<size_t> images;
  for (const PageFold& fold : folds) {
    for (const auto& [group, pairs] : fold.groups) {
      // Equal pixels: the first member's picture stands for all.
      images.push_back(report.groups[group].images[0]);
    }
    for (const LeakPair& pair : fold.pairs) {
      images.push_back(pair.testIndex);
      images.push_back(pair.trainIndex);
    }
  }
  images.insert(images.end(), report.blank.begin(),
                report.blank.begin() + static_cast<std::ptrdiff_t>(std::min(
                                           report.blank.size(), blank)));
  // An image can occur in many pairs and in several folds; removing repeats means that it is
  // decoded once.
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

namespace {

// Returns success for a kept pair of images `first` and `second` at
// `distance` that makeFoldLabels can have written; fails for another: a pair
// joins two images, and a distance counts differing bits of 64.
Status checkKeptPair(size_t first, size_t second, const std::string& distance) {
  if (first == second) {
    return Status::failure("image " + std::to_string(first) +
                           " is paired with itself");
  }
  unsigned bits = 0;
  // from_chars takes no leading space or sign for an unsigned value, and the end pointer must
  // reach the end of the text, so " 4", "+4" and "4x" all fail. A number too large for `bits` sets
  // an error code instead of wrapping.
  const auto done =
      std::from_chars(distance.data(), distance.data() + distance.size(), bits);
  if (distance.empty() || done.ec != std::errc() ||
      done.ptr != distance.data() + distance.size() || bits > 64) {
    return Status::failure("the distance \"" + tbkPrintable(distance) +
                           "\" is not a count of bits from 0 to 64");
  }
  return Status();
}

}  // namespace

// Stops at the first bad record and names its line. `kept` is cleared first, but after a failure
// it holds the records read before the bad one, so it is to be used only on success. A file with
// nothing but the header succeeds with an empty list.
Status readKeptLeaks(std::string_view text, const std::string& path,
                     const tbkImageSequence& input, KeptLeaks& kept) {
  kept.clear();
  const std::string file = "kept leaks file " + path;
  std::vector<std::string> fields;
  size_t at = 0, line = 1;
  const auto lineAt = [&](size_t from) {
    line += static_cast<size_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(from),
                   text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  };
  const auto fail = [&](size_t where, const std::string& why) {
    return Status::failure(file + ", line " + std::to_string(where) + ": " +
                           why);
  };
  if (!nextCsvRecord(text, at, fields) ||
      fields != std::vector<std::string>{"index", "name", "index2", "name2",
                                         "distance"}) {
    return fail(1,
                "the header is not index,name,index2,name2,distance (is it a "
                "file of makeFoldLabels -keptLeaks?)");
  }
  while (at < text.size()) {
    const size_t from = at;
    // Taken before lineAt() moves `line`, so that an error points to where the record starts, not
    // to where it ends.
    const size_t here = line + 1;
    const bool read = nextCsvRecord(text, at, fields);
    lineAt(from);
    if (!read) return fail(here, "a quoted name is not closed where it ends");
    if (fields.size() != 5) {
      return fail(here, std::to_string(fields.size()) +
                            " fields, not the 5 of the header");
    }
    // Fields 0 and 1 are the first image's index and name, fields 2 and 3 the second's.
    size_t index[2];
    for (int k = 0; k < 2; ++k) {
      const std::string& number = fields[static_cast<size_t>(2 * k)];
      const std::string& name = fields[static_cast<size_t>(2 * k + 1)];
      const auto done = std::from_chars(
          number.data(), number.data() + number.size(), index[k]);
      // The order matters: from_chars leaves index[k] unset when it fails, so the range comparison
      // may only run after the error tests.
      if (number.empty() || done.ec != std::errc() ||
          done.ptr != number.data() + number.size() ||
          index[k] >= input.size()) {
        return fail(here, "the index \"" + tbkPrintable(number) + "\"" +
                              " is no image of the sequence's " +
                              std::to_string(input.size()));
      }
      // The index alone would fit any sequence that is long enough; comparing the name as well
      // stops a file made for another or reordered sequence from marking the wrong pairs.
      if (input.nameView(index[k]) != name) {
        return fail(here,
                    "the image sequence has " +
                        auditImageText(index[k], input.nameView(index[k])) +
                        ", not \"" + tbkPrintable(name) +
                        "\" (is the file of another sequence?)");
      }
    }
    if (Status pair = checkKeptPair(index[0], index[1], fields[4]); !pair) {
      return fail(here, pair.message());
    }
    // std::stoi cannot throw here, because checkKeptPair() has accepted the text as a number from
    // 0 to 64. For a key that is already present emplace changes nothing, so the first distance
    // stays.
    kept.emplace(keptKey(index[0], index[1]), std::stoi(fields[4]));
  }
  return Status();
}

// Makes text fit for element content and for quoted attributes alike, which is why both kinds of
// quote are replaced. Apply it once only: a second pass would escape the ampersands of the first.
std::string htmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A valid multi-byte character is copied whole. A length of 0 marks a byte that starts none;
      // it becomes U+FFFD and the scan moves on by one byte, so it cannot stall and the page
      // remains valid UTF-8.
      const size_t length = utf8Length(text.substr(i));
      out.append(length > 0 ? text.substr(i, length) : "\xEF\xBF\xBD");
      i += std::max<size_t>(length, 1);
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters other than tab and line feed are not text.
        out.push_back(
            c < 0x20 && c != '\t' && c != '\n' ? '?' : static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Checkerboard behind every thumbnail, so that transparent pixels show as
// such; grids that fold to one column on a phone.
constexpr char kStyle[] = R"(
body{font:14px/1.4 sans-serif;margin:0 auto;padding:8px;max-width:1400px;color:#222}
h1{font-size:20px}h2{font-size:17px;margin:24px 0 4px}h3{font-size:14px;margin:0 0 4px}
.map{max-width:100%;height:auto;image-rendering:pixelated;border:1px solid #ccc}
.scroll{overflow-x:auto}table{border-collapse:collapse}
td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}
.entries{display:grid;grid-template-columns:repeat(auto-fill,minmax(300px,1fr));gap:8px}
.pair,.group{border:1px solid #ccc;border-radius:4px;padding:6px}
.members{margin:0;padding-left:16px;font-size:12px;flex:1;min-width:150px;overflow-wrap:anywhere}
.images{display:flex;flex-wrap:wrap;gap:6px}
figure{margin:0;width:136px;font-size:12px;overflow-wrap:anywhere}
.cb{width:128px;height:128px;display:flex;align-items:center;justify-content:center;
background:repeating-conic-gradient(#ddd 0 25%,#fff 0 50%) 0 0/16px 16px}
.cb img{display:block}.cb img.px{image-rendering:pixelated}
.none{font-size:12px;color:#a00;text-align:center}
.role{font-weight:bold}.test .role{color:#06c}.training .role{color:#a40}
.kind{margin-top:4px}.kept{border-color:#a40;background:#fff6ee}.note{color:#555}
)";

// The thumbnail of `image` in its checkerboard box, or why there is none.
void appendThumb(std::string& out, size_t image, const std::string& name,
                 const std::unordered_map<size_t, Thumbnail>& thumbs) {
  // `name` goes into the alt attribute as it stands, so callers pass it already through
  // htmlEscaped().
  out += "<div class=\"cb\">";
  const auto thumb = thumbs.find(image);
  if (thumb != thumbs.end() && !thumb->second.uri.empty()) {
    // An icon smaller than the box is shown enlarged by a whole factor (at
    // most 4), its pixels kept sharp, so that two small icons can be told
    // apart; the caption gives its own size.
    const Thumbnail& t = thumb->second;
    // Integer division gives the whole factor: an icon a third of kThumbnailSide long is drawn
    // three times as large, and one longer than half the side stays at 1. The 1 inside std::max
    // rules out a division by zero.
    const int factor =
        std::clamp(kThumbnailSide / std::max({t.width, t.height, 1}), 1, 4);
    out += "<img src=\"" + t.uri + "\" width=\"" +
           std::to_string(t.width * factor) + "\" height=\"" +
           std::to_string(t.height * factor) + "\"" +
           (factor > 1 ? " class=\"px\"" : "") + " alt=\"" + name + "\">";
  } else {
    out += "<div class=\"none\">no thumbnail";
    // An image that was not in the list given to makeThumbnails() has no entry here, and so no
    // reason to print.
    if (thumb != thumbs.end() && !thumb->second.problem.empty()) {
      out += ": " + htmlEscaped(thumb->second.problem);
    }
    out += "</div>";
  }
  out += "</div>";
}

// What is said of `image`: its role when given, index, name, scene and
// size.
void appendLabel(std::string& out, size_t image, std::string_view role,
                 const std::string& name, const ImageRoles& roles,
                 const std::unordered_map<size_t, Thumbnail>& thumbs) {
  // `role` is written unescaped and has to be one of the fixed texts from this code; `name` has to
  // be escaped already.
  if (!role.empty()) {
    out += "<span class=\"role\">";
    out += role;
    out += "</span> ";
  }
  out +=
      "#" + std::to_string(image) + " <span class=\"name\">" + name + "</span>";
  // A negative scene means that there is none to show.
  const int64_t scene = roles.scene(image);
  if (scene >= 0) out += " &middot; scene " + std::to_string(scene);
  const auto thumb = thumbs.find(image);
  // The image's own size, not the thumbnail's. It stays 0 for a file that was never decoded, and
  // the size is then left out.
  if (thumb != thumbs.end() && thumb->second.fullWidth > 0) {
    out += " &middot; " + std::to_string(thumb->second.fullWidth) + "&times;" +
           std::to_string(thumb->second.fullHeight);
  }
}

// The class and data attributes of an element for `image` in `role`
// ("test", "training", "test and training"; empty for none).
void appendImageAttributes(std::string& out, size_t image,
                           std::string_view role) {
  out += " class=\"";
  // "test and training" contains "test" and takes that class; data-role keeps the full text, so
  // the two cases can still be told apart.
  out += role.find("test") != std::string_view::npos ? "test"
         : role.empty()                              ? "blank"
                                                     : "training";
  out += "\" data-index=\"" + std::to_string(image) + "\" data-role=\"";
  out += role;
  out += "\"";
}

// Escapes the name once for both the alt text and the caption, which take it ready for HTML.
void appendFigure(std::string& out, size_t image, std::string_view role,
                  const ImageRoles& roles, const tbkImageSequence& input,
                  const std::unordered_map<size_t, Thumbnail>& thumbs) {
  const std::string name = htmlEscaped(input.nameView(image));
  out += "<figure";
  appendImageAttributes(out, image, role);
  out += ">";
  appendThumb(out, image, name, thumbs);
  out += "<figcaption>";
  appendLabel(out, image, role, name, roles, thumbs);
  out += "</figcaption></figure>";
}

// `fold` counts from 0, unlike the fold numbers on the page. An image can have both roles in one
// fold, so that case is tested first; otherwise "test" would hide the training role.
std::string roleText(const ImageRoles& roles, size_t image, int fold) {
  const bool test = roles.isTest(image, fold);
  const bool training = roles.isTraining(image, fold);
  return test && training ? "test and training"
         : test           ? "test"
         : training       ? "training"
                          : "in no scene";
}

// Only 1 takes the singular, so a count of 0 reads "0 near pairs".
std::string countText(size_t count, std::string_view one,
                      std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Writes the page's parts into one text: the same references for every
// part, so that each part is one method a reader can hold.
class PageWriter {
 public:
  // Keeps references, so every argument has to outlive the writer. The link to the leaks file is
  // built once, because fold() may need it for each fold.
  PageWriter(std::string& out, const LeakPageParts& parts,
             const DuplicateReport& report, const ImageRoles& roles,
             const tbkImageSequence& input,
             const std::unordered_map<size_t, Thumbnail>& thumbs)
      : out_(out),
        parts_(parts),
        report_(report),
        roles_(roles),
        input_(input),
        thumbs_(thumbs),
        leaksLink_("<a href=\"" + htmlEscaped(parts.leaksFile) + "\">" +
                   htmlEscaped(parts.leaksFile) + "</a>") {}

  // The head, the title, the map and the per-fold table.
  void top() {
    out_ +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\"><title>Duplicate leaks: " +
        htmlEscaped(parts_.title) + "</title><style>" + kStyle +
        "</style></head>\n<body>\n<h1>Duplicate leaks: " +
        htmlEscaped(parts_.title) + "</h1>\n<p class=\"note\">" +
        htmlEscaped(parts_.sources) + "</p>\n";
    if (!parts_.map.empty()) {
      // base64() takes a vector of bytes, hence the copy of the map's PNG data.
      const std::vector<unsigned char> map(parts_.map.begin(),
                                           parts_.map.end());
      out_ +=
          "<img class=\"map\" alt=\"split map\" src=\"data:image/png;base64," +
          base64(map) + "\">\n";
    }
    // Nothing is left open at this point, so returning without a table still gives a well-formed
    // page.
    if (parts_.table.empty()) return;
    out_ += "<div class=\"scroll\"><table class=\"folds\">";
    // Row 0 is the header. In the other rows column 0 has to hold the fold number counted from 1,
    // since the link is made from it and must match the id that fold() gives its section.
    for (size_t r = 0; r < parts_.table.size(); ++r) {
      out_ += "<tr>";
      for (size_t c = 0; c < parts_.table[r].size(); ++c) {
        const std::string cell = htmlEscaped(parts_.table[r][c]);
        // The fold number links to the fold's section.
        out_ += r == 0 ? "<th>" + cell + "</th>"
                : c == 0
                    ? "<td><a href=\"#fold" + cell + "\">" + cell + "</a></td>"
                    : "<td>" + cell + "</td>";
      }
      out_ += "</tr>";
    }
    out_ += "</table></div>\n";
  }

  // `f` counts from 0, the page from 1. A section is written even for a fold without leaks, so the
  // table's link to it has a target.
  void fold(size_t f, const PageFold& fold) {
    const std::string number = std::to_string(f + 1);
    // A group entry stands for all its leaking pairs: two single pairs and one group with 6 count
    // as 8 shown. add() counted every pair, so `shown` is below `all` exactly when finish() left
    // something out.
    size_t shown = fold.pairs.size();
    for (const auto& group : fold.groups) shown += group.second;
    const size_t all = fold.exactPairs + fold.nearPairs;
    out_ += "<section class=\"fold\" id=\"fold" + number + "\" data-fold=\"" +
            number + "\" data-pairs=\"" + std::to_string(all) +
            "\">\n<h2>Fold " + number + ": " +
            countText(fold.exactPairs, "exact pair", "exact pairs") + ", " +
            countText(fold.nearPairs, "near pair", "near pairs") + "</h2>\n";
    if (all == 0) {
      out_ += "<p class=\"note\">No duplicate leaks in this fold.</p>\n";
    } else {
      out_ += "<p class=\"note\">";
      // Counts all kept pairs of the fold, including those that are not among the entries shown.
      if (fold.keptPairs > 0) {
        out_ += countText(fold.keptPairs, "pair is a kept leak",
                          "pairs are kept leaks") +
                ", left between groups by makeFoldLabels -duplicates. ";
      }
      if (shown < all) {
        out_ += "Showing " + std::to_string(shown) + " of " +
                std::to_string(all) +
                " pairs: the groups of equal images, then at each distance "
                "the first pairs by index, closest first (-htmlPairs sets how "
                "many); every pair is in " +
                leaksLink_ + ".";
      } else {
        out_ += "Every pair, closest first; also in " + leaksLink_ + ".";
      }
      out_ += "</p>\n";
    }
    out_ += "<div class=\"entries\">\n";
    for (const auto& [position, pairs] : fold.groups) {
      group(static_cast<int>(f), position, pairs);
    }
    for (const LeakPair& p : fold.pairs) pair(p);
    out_ += "</div></section>\n";
  }

  // Equal pixels: one picture, and the members by name with what each is
  // in the fold.
  void group(int fold, size_t position, size_t pairs) {
    // `position` indexes report_.groups from 0 and is printed plus one.
    const std::vector<uint32_t>& members = report_.groups[position].images;
    out_ += "<div class=\"group\" data-group=\"" +
            std::to_string(position + 1) + "\"><h3>Equal pixels: group " +
            std::to_string(position + 1) + ", " +
            countText(members.size(), "image", "images") + ", " +
            countText(pairs, "leaking pair", "leaking pairs") +
            "</h3><div class=\"images\"><figure>";
    // Must be the member that pageImages() picks, the first, or the group has no picture.
    appendThumb(out_, members[0], htmlEscaped(input_.nameView(members[0])),
                thumbs_);
    out_ += "</figure><ul class=\"members\">";
    for (size_t k = 0; k < members.size() && k < kGroupMembersShown; ++k) {
      const std::string role = roleText(roles_, members[k], fold);
      out_ += "<li";
      appendImageAttributes(out_, members[k], role);
      out_ += ">";
      // Members without an entry in thumbs_ get no size in their label; the first member's label
      // gives it for the group, whose images have equal pixels.
      appendLabel(out_, members[k], role,
                  htmlEscaped(input_.nameView(members[k])), roles_, thumbs_);
      out_ += "</li>";
    }
    if (members.size() > kGroupMembersShown) {
      out_ += "<li>and " + std::to_string(members.size() - kGroupMembersShown) +
              " more</li>";
    }
    out_ += "</ul></div></div>\n";
  }

  // The test image beside the training image, with the kind.
  void pair(const LeakPair& pair) {
    // The key takes the test index first and the training index second, as in add(), so that the
    // marked entries agree with the fold's count of kept leaks.
    const bool kept =
        parts_.kept != nullptr &&
        parts_.kept->count(keptKey(pair.testIndex, pair.trainIndex)) > 0;
    out_ += std::string("<div class=\"pair") + (kept ? " kept" : "") +
            "\" data-test=\"" + std::to_string(pair.testIndex) +
            "\" data-train=\"" + std::to_string(pair.trainIndex) +
            "\" data-kind=\"" + (pair.exact ? "exact" : "near") +
            "\" data-distance=\"" + std::to_string(pair.distance) +
            "\" data-orientation=\"" + orientationName(pair.orientation) +
            "\"><div class=\"images\">";
    appendFigure(out_, pair.testIndex, "test", roles_, input_, thumbs_);
    appendFigure(out_, pair.trainIndex, "training", roles_, input_, thumbs_);
    out_ += "</div><div class=\"kind\">";
    out_ += pair.exact ? "exact (equal pixels)"
                       : "near, " +
                             countText(static_cast<size_t>(pair.distance),
                                       "bit", "bits") +
                             " apart";
    // The name describes the step from the test image to the training image, not the reverse.
    if (pair.orientation != Orientation::kAsIs) {
      out_ += "; the training image is the test image " +
              orientationName(pair.orientation);
    }
    if (kept) out_ += "; a kept leak (makeFoldLabels -keptLeaks)";
    out_ += "</div></div>\n";
  }

  // The blank images in one strip, and the end of the page.
  void bottom() {
    if (!report_.blank.empty()) {
      out_ += "<section class=\"blank\" id=\"blank\"><h2>Blank images: " +
              std::to_string(report_.blank.size()) +
              "</h2>\n<p class=\"note\">Every pixel one value; they take part "
              "in no pair.";
      // blankShown should equal the `blank` given to pageImages(); if it is larger, the extra
      // figures have no thumbnail.
      if (parts_.blankShown < report_.blank.size()) {
        out_ += " The first " + std::to_string(parts_.blankShown) + " shown.";
      }
      out_ += "</p><div class=\"images\">";
      for (size_t k = 0; k < report_.blank.size() && k < parts_.blankShown;
           ++k) {
        appendFigure(out_, report_.blank[k], "", roles_, input_, thumbs_);
      }
      out_ += "</div></section>\n";
    }
    // Closes the elements opened by top(), so bottom() has to be the last call.
    out_ += "</body></html>\n";
  }

 private:
  std::string& out_;
  const LeakPageParts& parts_;
  const DuplicateReport& report_;
  const ImageRoles& roles_;
  const tbkImageSequence& input_;
  const std::unordered_map<size_t, Thumbnail>& thumbs_;
  const std::string leaksLink_;
};

}  // namespace

// A fold's place in `folds` gives its number on the page. `thumbs` is expected to come from
// makeThumbnails() for the list that pageImages() made from the same folds and report; an image
// absent from it is shown as a note instead of a picture.
std::string leakPageHtml(const LeakPageParts& parts,
                         const std::vector<PageFold>& folds,
                         const DuplicateReport& report, const ImageRoles& roles,
                         const tbkImageSequence& input,
                         const std::unordered_map<size_t, Thumbnail>& thumbs) {
  std::string out;
  PageWriter page(out, parts, report, roles, input, thumbs);
  page.top();
  for (size_t f = 0; f < folds.size(); ++f) page.fold(f, folds[f]);
  page.bottom();
  return out;
}

}  // namespace tobrik
