// Compares TOBRIK's PNG and JPEG decoding with cv::imdecode's over real
// files: readImage() against IMREAD_COLOR and, for JPEGs, readPreview() at
// 1/2, 1/4 and 1/8 against IMREAD_REDUCED_GRAYSCALE_2/4/8, byte for byte.
//
//   codecCompare <list> [<scratch dir>]   (a file with one image path a line)
//
// With a scratch directory, every image decoded is also written there as
// JPEGs of its pixels (cv::imencode: baseline, progressive and optimised,
// grey with restart markers, and each of these cut at three quarters of its
// length), and those are compared the same way: Debian ships few JPEGs, and
// this gives real pictures in every JPEG kind, truncated ones included.
// Every JPEG read through its coefficients (as the fingerprints read it) is
// also checked: its block means must be IMREAD_REDUCED_GRAYSCALE_8's pixels
// (a mismatch otherwise), and its difference hash is compared with the one
// of its whole decode (the share at most 1 bit apart is printed).
// Prints one line per mismatch and a total; status 1 when any image differs.
// Single-threaded.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "duplicates/imageFingerprint.h"
#include "io/imageBlocks.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

cv::Mat openCv(const std::string& path, int flags) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  cv::Mat image = cv::imdecode(
      cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()), flags);
  if (!image.empty()) cv::flip(image, image, 0);
  return image;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

std::vector<std::pair<std::string, std::vector<uchar>>> variants(
    const cv::Mat& image) {
  std::vector<std::pair<std::string, std::vector<uchar>>> made;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  const struct {
    const char* name;
    const cv::Mat* pixels;
    std::vector<int> params;
  } kinds[] = {
      {"baseline", &image, {cv::IMWRITE_JPEG_QUALITY, 90}},
      {"progressive",
       &image,
       {cv::IMWRITE_JPEG_QUALITY, 60, cv::IMWRITE_JPEG_PROGRESSIVE, 1,
        cv::IMWRITE_JPEG_OPTIMIZE, 1}},
      {"grey",
       &grey,
       {cv::IMWRITE_JPEG_QUALITY, 80, cv::IMWRITE_JPEG_RST_INTERVAL, 2}},
  };
  for (const auto& kind : kinds) {
    std::vector<uchar> bytes;
    if (!cv::imencode(".jpg", *kind.pixels, bytes, kind.params)) continue;
    std::vector<uchar> cut(bytes.begin(), bytes.begin() + bytes.size() * 3 / 4);
    made.emplace_back(kind.name, std::move(bytes));
    made.emplace_back(std::string(kind.name) + " cut", std::move(cut));
  }
  return made;
}

int flagsFor(int scale) {
  return scale == 8   ? cv::IMREAD_REDUCED_GRAYSCALE_8
         : scale == 4 ? cv::IMREAD_REDUCED_GRAYSCALE_4
         : scale == 2 ? cv::IMREAD_REDUCED_GRAYSCALE_2
                      : cv::IMREAD_COLOR;
}

struct Totals {
  size_t images = 0, decodes = 0, reduced = 0, withMessages = 0,
         undecodable = 0, mismatches = 0, indeterminate = 0;
  // JPEGs read through their coefficients; their hashes at most 1 bit
  // from their whole decodes'; the most bits apart.
  size_t blocks = 0, withinOneBit = 0;
  int mostBits = 0;
};

void feedNothing(void*, const void*, size_t) {}

// The coefficient read of image `i`, when it takes that path: its means
// against libjpeg's 1/8 decode, its hash against the whole decode's.
void compareBlocks(const tbkImageSequence& sequence, size_t i,
                   const cv::Mat& full, const std::string& path,
                   const std::string& label, Totals& totals) {
  std::string problem, warnings;
  const ImageBlocks read =
      readImageBlocks(sequence, i, 0, kHashBlockColumns, kHashBlockRows,
                      feedNothing, nullptr, problem, warnings);
  if (read.means.empty()) return;
  ++totals.blocks;
  cv::Mat levels;
  read.means.convertTo(levels, CV_8U);
  if (!same(levels, openCv(path, cv::IMREAD_REDUCED_GRAYSCALE_8))) {
    ++totals.mismatches;
    std::printf("differs: %s (block means)\n", label.c_str());
  }
  const int bits = __builtin_popcountll(orientedSourceHashes(read.means)[0] ^
                                        differenceHash(full));
  if (bits <= 1) ++totals.withinOneBit;
  totals.mostBits = std::max(totals.mostBits, bits);
}

// A JPEG whose data ends before its first row: OpenCV's rows are then the
// uninitialised row buffer of libjpeg's pool (whatever the heap held), ours
// zeros; such images cannot be compared.
bool endsBeforeFirstRow(const std::string& warnings) {
  return warnings.find("the data ends before the image does") !=
             std::string::npos &&
         warnings.find("the data ends before the image does (rows") ==
             std::string::npos;
}

void differs(Totals& totals, const std::string& label, int scale,
             const std::string& warnings) {
  if (endsBeforeFirstRow(warnings)) {
    ++totals.indeterminate;
    return;
  }
  ++totals.mismatches;
  std::printf("differs: %s (1/%d)\n", label.c_str(), scale);
}

// Compares image `i` of `sequence` (named `label` in the output); returns
// its whole decode.
cv::Mat compare(const tbkImageSequence& sequence, size_t i,
                const std::string& label, Totals& totals) {
  const std::string path = sequence.getDirectory() + sequence.nameAt(i);
  std::string problem, warnings;
  cv::Mat full = sequence.readImage(i, 0, problem, &warnings);
  ++totals.images;
  ++totals.decodes;
  if (!warnings.empty()) ++totals.withMessages;
  if (full.empty()) ++totals.undecodable;
  if (!same(full, openCv(path, cv::IMREAD_COLOR))) {
    differs(totals, label, 1, warnings);
  }
  if (full.empty()) return full;
  compareBlocks(sequence, i, full, path, label, totals);
  // Each scale the size allows, through the minimum side that asks for it.
  const int smaller = std::min(full.cols, full.rows);
  int last = 0;
  for (int scale : {8, 4, 2}) {
    const int minSide = (smaller + scale - 1) / scale;
    std::string said;
    const tbkImageSequence::Preview p =
        sequence.readPreview(i, 0, minSide, problem, &said);
    if (p.scale == 1 || p.scale == last) continue;
    last = p.scale;
    ++totals.decodes;
    ++totals.reduced;
    if (!same(p.image, openCv(path, flagsFor(p.scale)))) {
      differs(totals, label, p.scale, said);
    }
  }
  return full;
}

}  // namespace

}  // namespace tobrik

int main(int argc, char** argv) {
  using namespace tobrik;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr,
                 "usage: codecCompare <list of image paths> [<scratch dir>]\n");
    return -1;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  std::ifstream list(argv[1]);
  tbkImageSequence sequence;
  sequence.setDirectory("");
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) sequence.appendName(line);
  }
  tbkImageSequence derived;
  if (argc == 3) {
    derived.setDirectory(std::string(argv[2]) + "/");
    derived.appendName("derived.jpg");
  }
  Totals files, made;
  for (size_t i = 0; i < sequence.size(); ++i) {
    const cv::Mat full = compare(sequence, i, sequence.nameAt(i), files);
    if (argc != 3 || full.empty()) continue;
    cv::Mat upright;
    cv::flip(full, upright, 0);
    for (const auto& [kind, bytes] : variants(upright)) {
      std::ofstream out(derived.getDirectory() + "derived.jpg",
                        std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      out.close();
      compare(derived, 0, sequence.nameAt(i) + " as JPEG, " + kind, made);
    }
  }
  for (const auto& [name, t] : {std::make_pair("files", files),
                                std::make_pair("derived JPEGs", made)}) {
    std::printf(
        "codecCompare: %s: %zu images, %zu decodes (%zu reduced), %zu with "
        "codec messages, %zu undecodable, %zu mismatches, %zu decodes of "
        "JPEGs ending before their first row (OpenCV's pixels "
        "indeterminate); %zu JPEGs read through their coefficients, %zu "
        "(%.2f%%) of their difference hashes at most 1 bit from the whole "
        "decode's, at most %d bits\n",
        name, t.images, t.decodes, t.reduced, t.withMessages, t.undecodable,
        t.mismatches, t.indeterminate, t.blocks, t.withinOneBit,
        t.blocks == 0 ? 100.0 : 100.0 * t.withinOneBit / t.blocks, t.mostBits);
  }
  return files.mismatches + made.mismatches == 0 ? 0 : 1;
}
