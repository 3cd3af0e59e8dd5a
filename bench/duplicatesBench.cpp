// duplicatesBench: inputs and measurements for foldReport -duplicates.
//
//   duplicatesBench gen-planted DIR PHOTO...   a split of photo tiles, 5
//       folds, with 40 of them planted again (resized to half, JPEG quality
//       75, brightened by 10, in turn) in a scene of another fold; writes
//       DIR/seq.xml, DIR/labels.txt and DIR/expected.txt (per fold and kind
//       the test and training index of every leaking pair)
//   duplicatesBench check-planted REPORT.json EXPECTED  compares the two
//   duplicatesBench gen-images DIR COUNT SIZE PHOTO...  COUNT PNG images of
//       SIZE x SIZE cut from the photos at random (textures without photos),
//       in scenes of 10 over 5 folds: DIR/seq.xml, DIR/labels.txt
//   duplicatesBench fingerprint SEQ THREADS  times decoding and hashing,
//       then the pair search (4 bits), on THREADS threads
//   duplicatesBench decode-floor SEQ THREADS  times libjpeg's own 1/8 grey
//       decode of every image (read from its file, through readPreview()),
//       on THREADS threads: the floor of any duplicate search on JPEGs
//   duplicatesBench verdicts SEQ D THREADS  the difference hashes as made
//       (reduced JPEG decodes) against full decodes: bits moved per image,
//       pairs within D bits gained and lost, exact groups checked
//   duplicatesBench pairs SEQ D     lists every pair within D bits
//   duplicatesBench near-pairs COUNT D     the search alone on COUNT random
//       hashes, one thread
//   duplicatesBench near-pairs-check COUNT D  the search against comparing
//       every pair, on random hashes with near copies planted
//   duplicatesBench near-pairs-scale COUNT D THREADS  the search alone on
//       COUNT random hashes with near copies planted, on THREADS threads:
//       time, the process's peak resident size, and whether every planted
//       pair was found and every pair found is within D bits, once
//   duplicatesBench near-pairs-scale-oriented COUNT D THREADS  the same in
//       any orientation: 7 oriented hashes per hash, a quarter of the
//       images near copies of an earlier one in a random orientation
//   duplicatesBench equal-frames COUNT THREADS  the leak search on COUNT
//       images of one picture (a black frame repeated), in scenes of 10
//       over 5 folds, on THREADS threads
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/parallel.h"
#include "base/status.h"
#include "duplicates/duplicateLeaks.h"
#include "duplicates/imageFingerprint.h"
#include "duplicates/nearPairs.h"
#include "duplicates/orientedPairs.h"
#include "texturedImage.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns whether the search succeeded; says why not on stderr.
bool searched(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "duplicatesBench: %s\n", status.message().c_str());
  }
  return status.ok();
}

std::vector<cv::Mat> readPhotos(int argc, char** argv, int from) {
  std::vector<cv::Mat> photos;
  for (int a = from; a < argc; ++a) {
    cv::Mat photo = cv::imread(argv[a], cv::IMREAD_COLOR);
    if (!photo.empty()) photos.push_back(photo);
  }
  return photos;
}

// Tiles of 128 x 128 with detail all over them: in flat sky, walls or a
// black background two tiles are alike without being copies.  A tile is
// kept when most neighbouring cells of its 9x8 thumbnail clearly differ.
std::vector<cv::Mat> detailedTiles(const std::vector<cv::Mat>& photos) {
  std::vector<cv::Mat> tiles;
  for (const cv::Mat& photo : photos) {
    for (int y = 0; y + 128 <= photo.rows; y += 128) {
      for (int x = 0; x + 128 <= photo.cols; x += 128) {
        cv::Mat tile = photo(cv::Rect(x, y, 128, 128)).clone();
        cv::Mat grey, small;
        cv::cvtColor(tile, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, small, cv::Size(9, 8), 0, 0, cv::INTER_AREA);
        int clear = 0;
        for (int r = 0; r < 8; ++r) {
          for (int c = 0; c < 8; ++c) {
            clear += std::abs(small.at<uint8_t>(r, c + 1) -
                              small.at<uint8_t>(r, c)) >= 3;
          }
        }
        if (clear >= 56) tiles.push_back(tile);
      }
    }
  }
  return tiles;
}

bool writeLines(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

int genPlanted(const std::string& dir, const std::vector<cv::Mat>& photos) {
  std::vector<cv::Mat> originals = detailedTiles(photos);
  const bool fromPhotos = !originals.empty();
  if (!fromPhotos) {
    for (int i = 0; i < 200; ++i)
      originals.push_back(texturedImage(i + 1, 128));
  }
  constexpr int kFolds = 5, kPerScene = 5, kPlanted = 40;
  const int scenes = static_cast<int>(originals.size()) / kPerScene;
  const int planted = std::min(kPlanted, scenes * kPerScene / 2);
  tbkImageSequence sequence;
  sequence.setDirectory(dir + "/");
  std::string labels =
      std::to_string(scenes) + " " + std::to_string(kFolds) + "\n";
  std::string expected;
  std::vector<int> sceneOf;
  struct Pending {
    int original;  // image index
    int tile;
    int scene;  // where the copy goes
  };
  std::vector<Pending> pending;
  int index = 0, plantedSoFar = 0;
  for (int s = 0; s < scenes; ++s) {
    const int first = index;
    for (int k = 0; k < kPerScene; ++k) {
      const int tile = s * kPerScene + k;
      std::string name = "t" + std::to_string(tile) + ".png";
      cv::imwrite(dir + "/" + name, originals[static_cast<size_t>(tile)]);
      sequence.appendName(name);
      sceneOf.push_back(s);
      // Every other tile of the first scenes is planted in the next scene.
      if (k % 2 == 0 && plantedSoFar < planted && s + 1 < scenes) {
        pending.push_back(Pending{index, tile, s + 1});
        ++plantedSoFar;
      }
      ++index;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->scene != s) {
        ++it;
        continue;
      }
      const int original = it->original;
      const cv::Mat& tile = originals[static_cast<size_t>(it->tile)];
      const int how = original % 3;
      cv::Mat copy;
      std::vector<int> params;
      std::string name = "copy" + std::to_string(original);
      if (how == 0) {
        cv::resize(tile, copy, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
        name += "_half.png";
      } else if (how == 1) {
        copy = tile;
        params = {cv::IMWRITE_JPEG_QUALITY, 75};
        name += "_q75.jpg";
      } else {
        tile.convertTo(copy, -1, 1.0, 10.0);
        name += "_bright.png";
      }
      cv::imwrite(dir + "/" + name, copy, params);
      sequence.appendName(name);
      sceneOf.push_back(s);
      const int originalFold = sceneOf[static_cast<size_t>(original)] % kFolds;
      const int copyFold = s % kFolds;
      expected += std::to_string(originalFold + 1) + " near " +
                  std::to_string(original) + " " + std::to_string(index) + "\n";
      expected += std::to_string(copyFold + 1) + " near " +
                  std::to_string(index) + " " + std::to_string(original) + "\n";
      ++index;
      it = pending.erase(it);
    }
    labels += std::to_string(s + 1) + " " + std::to_string(first) + " " +
              std::to_string(index - 1) + " 1 " +
              std::to_string(s % kFolds + 1) + "\n";
  }
  if (!sequence.write(dir + "/seq.xml") ||
      !writeLines(dir + "/labels.txt", labels) ||
      !writeLines(dir + "/expected.txt", expected)) {
    return 1;
  }
  std::printf("planted %d pairs among %d %s in %d scenes, %d folds\n",
              plantedSoFar, index, fromPhotos ? "photo tiles" : "textures",
              scenes, kFolds);
  return 0;
}

int checkPlanted(const std::string& reportPath,
                 const std::string& expectedPath) {
  std::ifstream in(reportPath);
  nlohmann::json report = nlohmann::json::parse(in);
  std::map<std::pair<int, std::string>, std::set<std::pair<size_t, size_t>>>
      expected;
  std::ifstream lines(expectedPath);
  int fold;
  std::string kind;
  size_t test, train;
  size_t planted = 0;
  while (lines >> fold >> kind >> test >> train) {
    expected[{fold, kind}].insert({test, train});
    ++planted;
  }
  size_t found = 0, wrong = 0, unchecked = 0;
  for (const nlohmann::json& f : report["perFold"]) {
    const int k = f["fold"];
    for (const char* key : {"exactDuplicateLeaks", "nearDuplicateLeaks"}) {
      const std::string kindName =
          std::string(key) == "exactDuplicateLeaks" ? "exact" : "near";
      const auto& want = expected[{k, kindName}];
      const nlohmann::json& leaks = f[key];
      for (const nlohmann::json& pair : leaks["first"]) {
        std::pair<size_t, size_t> p{pair["testIndex"], pair["trainIndex"]};
        (want.count(p) != 0 ? found : wrong) += 1;
      }
      const size_t count = leaks["count"];
      unchecked += count - leaks["first"].size();
      if (count != want.size())
        wrong += count > want.size() ? count - want.size() : 0;
    }
  }
  std::printf(
      "planted leaks: %zu expected, %zu found in the right fold, %zu other "
      "pairs reported, %zu beyond the listed first pairs%s\n",
      planted, found, wrong, unchecked,
      found == planted && wrong == 0 ? " (all found, nothing else)"
                                     : " FAILED");
  return found == planted && wrong == 0 ? 0 : 1;
}

int genImages(const std::string& dir, int count, int size,
              const std::vector<cv::Mat>& photos) {
  tbkImageSequence sequence;
  sequence.setDirectory(dir + "/");
  for (int i = 0; i < count; ++i) {
    sequence.appendName("i" + std::to_string(i) + ".png");
  }
  std::atomic<bool> failed{false};
  forEachOnThreads(
      static_cast<size_t>(count), threadsFor(count, 64), [&](size_t i) {
        std::mt19937_64 random(i + 7);
        cv::Mat image;
        if (photos.empty()) {
          image = texturedImage(i + 1, size);
        } else {
          const cv::Mat& photo = photos[random() % photos.size()];
          const int side = std::min(
              {photo.rows, photo.cols, 64 + static_cast<int>(random() % 256)});
          const int x = static_cast<int>(random() % (photo.cols - side + 1));
          const int y = static_cast<int>(random() % (photo.rows - side + 1));
          cv::resize(photo(cv::Rect(x, y, side, side)), image,
                     cv::Size(size, size), 0, 0, cv::INTER_AREA);
        }
        if (!cv::imwrite(dir + "/" + sequence.nameAt(i), image)) {
          failed = true;
        }
      });
  std::string labels = std::to_string((count + 9) / 10) + " 5\n";
  for (int s = 0; s * 10 < count; ++s) {
    labels += "0 " + std::to_string(s * 10) + " " +
              std::to_string(std::min(count, s * 10 + 10) - 1) + " 1 " +
              std::to_string(s % 5 + 1) + "\n";
  }
  return !failed && sequence.write(dir + "/seq.xml") &&
                 writeLines(dir + "/labels.txt", labels)
             ? 0
             : 1;
}

int fingerprint(const std::string& path, unsigned threads) {
  tbkImageSequence sequence;
  if (!sequence.load(path)) return 1;
  auto start = Clock::now();
  std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, threads);
  const double decoding = secondsSince(start);
  std::vector<uint64_t> hashes;
  for (const ImageFingerprint& p : prints) hashes.push_back(p.difference);
  std::atomic<size_t> pairs{0};
  start = Clock::now();
  if (!searched(forEachNearPair(
          hashes, {}, 4, threads,
          [&](unsigned, uint32_t, uint32_t, int) { ++pairs; }))) {
    return 1;
  }
  const double search = secondsSince(start);
  const double rate = static_cast<double>(prints.size()) / decoding;
  std::printf(
      "decode+hash seconds=%.3f images_per_s=%.0f per_thread=%.0f "
      "(%u threads) search seconds=%.4f pairs=%zu search_share=%.2f%%\n",
      decoding, rate, rate / threads, threads, search, pairs.load(),
      100.0 * search / (decoding + search));
  return 0;
}

int decodeFloor(const std::string& path, unsigned threads) {
  tbkImageSequence sequence;
  if (!sequence.load(path)) return 1;
  std::atomic<size_t> reduced{0}, failed{0};
  const auto start = Clock::now();
  forEachOnThreads(sequence.size(), threads, [&](size_t i) {
    std::string problem;
    // A smaller side of at least 16 pixels: 1/8 for anything of 128 up.
    const tbkImageSequence::Preview preview =
        sequence.readPreview(i, 0, 16, problem);
    if (preview.image.empty()) ++failed;
    if (preview.scale == 8) ++reduced;
  });
  const double seconds = secondsSince(start);
  std::printf(
      "decode-floor images=%zu at_1/8=%zu failed=%zu threads=%u "
      "seconds=%.3f images_per_s=%.0f\n",
      sequence.size(), reduced.load(), failed.load(), threads, seconds,
      static_cast<double>(sequence.size()) / seconds);
  return failed == 0 ? 0 : 1;
}

// How the reduced decode moves the verdicts: every image's difference hash
// as the tools make it beside one from its full decode, the bits between
// them, the pairs within `distance` bits gained and lost, and whether the
// exact groups are the full decode's.
int verdicts(const std::string& path, int distance, unsigned threads) {
  tbkImageSequence sequence;
  if (!sequence.load(path)) return 1;
  std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, threads);
  size_t reduced = 0;
  for (const ImageFingerprint& p : prints) reduced += p.coefficients ? 1 : 0;
  const std::vector<size_t> candidates = exactCandidates(prints);
  completeExactPrints(sequence, prints, candidates, threads);
  const size_t n = prints.size();
  std::vector<uint64_t> full(n), exact(n);
  std::vector<bool> usable(n);
  forEachOnThreads(n, threads, [&](size_t i) {
    const cv::Mat image = sequence.readImage(i);
    full[i] = differenceHash(image);
    exact[i] = image.empty() ? 0 : pixelHash(image);
  });
  std::vector<size_t> moved(65);
  for (size_t i = 0; i < n; ++i) {
    usable[i] = prints[i].decoded && !prints[i].blank;
    if (usable[i])
      ++moved[__builtin_popcountll(full[i] ^ prints[i].difference)];
  }
  Status search;
  const auto pairsOf = [&](const std::vector<uint64_t>& hashes) {
    std::mutex lock;
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    search = forEachNearPair(hashes, usable, distance, threads,
                             [&](unsigned, uint32_t a, uint32_t b, int) {
                               std::lock_guard<std::mutex> hold(lock);
                               pairs.emplace(std::min(a, b), std::max(a, b));
                             });
    return pairs;
  };
  std::vector<uint64_t> tool(n);
  for (size_t i = 0; i < n; ++i) tool[i] = prints[i].difference;
  const auto before = pairsOf(full);
  if (!searched(search)) return 1;
  const auto after = pairsOf(tool);
  size_t lost = 0, gained = 0, exactWrong = 0, equalPixelsOnly = 0;
  for (const auto& p : before) lost += after.count(p) ? 0 : 1;
  for (const auto& p : after) gained += before.count(p) ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n && usable[i]; ++j) {
      if (!usable[j] ||
          (exact[i] == exact[j]) == (prints[i].exact == prints[j].exact)) {
        continue;
      }
      // Two JPEGs of different coefficients and equal pixels, of a size no
      // other format has: not compared by pixels, by design.
      if (exact[i] == exact[j] && prints[i].coefficients &&
          prints[j].coefficients) {
        ++equalPixelsOnly;
      } else {
        ++exactWrong;
      }
    }
  }
  size_t usableCount = 0;
  for (size_t i = 0; i < n; ++i) usableCount += usable[i] ? 1 : 0;
  std::printf("images=%zu reduced=%zu exact_candidates=%zu bits_moved:", n,
              reduced, candidates.size());
  for (int b = 0; b <= 64; ++b) {
    if (moved[b] > 0) std::printf(" %d:%zu", b, moved[b]);
  }
  std::printf(" within_1_bit=%.2f%%",
              usableCount == 0 ? 100.0
                               : 100.0 * (moved[0] + moved[1]) /
                                     static_cast<double>(usableCount));
  std::printf(
      "\npairs_within_%d full=%zu reduced=%zu gained=%zu lost=%zu "
      "exact_pairs_unlike_full=%zu equal_pixels_other_coefficients=%zu\n",
      distance, before.size(), after.size(), gained, lost, exactWrong,
      equalPixelsOnly);
  return exactWrong == 0 ? 0 : 1;
}

std::vector<uint64_t> randomHashes(size_t count, uint64_t seed, bool near) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> hashes;
  for (size_t i = 0; i < count; ++i) {
    if (near && i > 0 && random() % 4 == 0) {
      uint64_t h = hashes[random() % hashes.size()];
      for (int f = static_cast<int>(random() % 7); f > 0; --f) {
        h ^= uint64_t{1} << (random() % 64);
      }
      hashes.push_back(h);
    } else {
      hashes.push_back(random());
    }
  }
  return hashes;
}

int nearPairs(size_t count, int distance) {
  std::vector<uint64_t> hashes = randomHashes(count, 1, false);
  const BlockPlan plan = planBlocks(count, distance);
  size_t pairs = 0;
  auto start = Clock::now();
  if (!searched(forEachNearPair(
          hashes, {}, distance, 1,
          [&](unsigned, uint32_t, uint32_t, int) { ++pairs; }))) {
    return 1;
  }
  std::printf(
      "near-pairs hashes=%zu distance=%d blocks=%d radius=%d seconds=%.3f "
      "pairs=%zu (one thread)\n",
      count, distance, plan.blocks, plan.radius, secondsSince(start), pairs);
  return 0;
}

int nearPairsCheck(size_t count, int distance) {
  std::vector<uint64_t> hashes = randomHashes(count, 2, true);
  std::vector<std::tuple<uint32_t, uint32_t, int>> found, brute;
  std::mutex guard;
  auto start = Clock::now();
  if (!searched(forEachNearPair(hashes, {}, distance, 1,
                                [&](unsigned, uint32_t i, uint32_t j, int d) {
                                  std::lock_guard<std::mutex> lock(guard);
                                  found.emplace_back(i, j, d);
                                }))) {
    return 1;
  }
  const double search = secondsSince(start);
  start = Clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      int d = __builtin_popcountll(hashes[i] ^ hashes[j]);
      if (d <= distance) brute.emplace_back(i, j, d);
    }
  }
  const double every = secondsSince(start);
  std::sort(found.begin(), found.end());
  std::printf(
      "near-pairs-check hashes=%zu distance=%d pairs=%zu brute_pairs=%zu "
      "search_seconds=%.4f every_pair_seconds=%.3f %s\n",
      count, distance, found.size(), brute.size(), search, every,
      found == brute ? "SAME" : "DIFFERENT");
  return found == brute ? 0 : 1;
}

// The process's peak resident size so far, in MB (VmHWM).
double peakResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return -1;
}

// Returns whether the pairs `found` (per thread, emptied here) hold every
// pair of `planted` (sorted here) and none twice, `near` saying that each
// found pair was within the distance; `pairs` gets how many were found.
bool foundAsPlanted(
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& found,
    std::vector<std::pair<uint32_t, uint32_t>>& planted, bool near,
    size_t& pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> all;
  for (auto& part : found) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<std::pair<uint32_t, uint32_t>>().swap(part);
  }
  std::sort(all.begin(), all.end());
  pairs = all.size();
  const bool repeats = std::adjacent_find(all.begin(), all.end()) != all.end();
  std::sort(planted.begin(), planted.end());
  planted.erase(std::unique(planted.begin(), planted.end()), planted.end());
  const bool allPlanted =
      std::includes(all.begin(), all.end(), planted.begin(), planted.end());
  return allPlanted && !repeats && near;
}

// Times the search at the scale of a collection spread over machines:
// `search` hands every pair it finds to the function it is given, which keeps
// them (as a caller keeps them) per thread, so no lock is timed.  The whole
// search cannot be compared with every pair here; the `planted` pairs can,
// and the found ones are checked with `near(i, j, distance)` and for
// repeats.  Prints `head`, then the time, the process's peak resident size
// and the verdict.
template <typename Near, typename Search>
int timeScaleSearch(const std::string& head, unsigned threads,
                    std::vector<std::pair<uint32_t, uint32_t>>& planted,
                    const Near& near, const Search& search) {
  const double before = peakResidentMb();
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(threads);
  std::atomic<size_t> far{0};
  const auto start = Clock::now();
  const Status status =
      search([&](unsigned thread, uint32_t i, uint32_t j, int d) {
        if (!near(i, j, d)) ++far;
        found[thread].emplace_back(i, j);
      });
  if (!searched(status)) return 1;
  const double seconds = secondsSince(start);
  const double peak = peakResidentMb();
  size_t pairs = 0;
  const bool good = foundAsPlanted(found, planted, far == 0, pairs);
  std::printf(
      "%s threads=%u seconds=%.3f (goal at most 60) peak_mb=%.0f (goal at "
      "most 2048; %.0f before the search) pairs=%zu planted=%zu %s\n",
      head.c_str(), threads, seconds, peak, before, pairs, planted.size(),
      good ? "PLANTED-FOUND" : "WRONG");
  return good ? 0 : 1;
}

// The search on `count` random hashes, a quarter of them near copies of an
// earlier one.
int nearPairsScale(size_t count, int distance, unsigned threads) {
  std::mt19937_64 random(3);
  std::vector<uint64_t> hashes;
  hashes.reserve(count);
  std::vector<std::pair<uint32_t, uint32_t>> planted;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && random() % 4 == 0) {
      const size_t from = random() % i;
      uint64_t h = hashes[from];
      for (int f = static_cast<int>(random() % 7); f > 0; --f) {
        h ^= uint64_t{1} << (random() % 64);
      }
      if (__builtin_popcountll(h ^ hashes[from]) <= distance) {
        planted.emplace_back(static_cast<uint32_t>(from),
                             static_cast<uint32_t>(i));
      }
      hashes.push_back(h);
    } else {
      hashes.push_back(random());
    }
  }
  const BlockPlan plan = planBlocks(count, distance);
  char head[160];
  std::snprintf(head, sizeof head,
                "near-pairs-scale hashes=%zu distance=%d blocks=%d radius=%d",
                count, distance, plan.blocks, plan.radius);
  return timeScaleSearch(
      head, threads, planted,
      [&](uint32_t i, uint32_t j, int d) {
        return d <= distance &&
               __builtin_popcountll(hashes[i] ^ hashes[j]) == d;
      },
      [&](const auto& keep) {
        return forEachNearPair(hashes, {}, distance, threads, keep);
      });
}

// The same with -anyOrientation: every hash has seven oriented ones and two
// crop hashes, and a quarter of the images are, in a random orientation,
// near copies of an earlier one; the pairs are found in any orientation.
int nearPairsScaleOriented(size_t count, int distance, unsigned threads) {
  std::mt19937_64 random(5);
  std::vector<uint64_t> hashes(count);
  std::vector<uint64_t> oriented(7 * count), cropped(kCrops * count);
  for (size_t i = 0; i < count; ++i) hashes[i] = random();
  for (uint64_t& h : oriented) h = random();
  for (uint64_t& h : cropped) h = random();
  std::vector<std::pair<uint32_t, uint32_t>> planted;
  for (size_t i = 1; i < count; ++i) {
    if (random() % 4 != 0) continue;
    const size_t from = random() % i;
    const size_t o = random() % 7;
    uint64_t h = hashes[from];
    for (int f = static_cast<int>(random() % 5); f > 0; --f) {
      h ^= uint64_t{1} << (random() % 64);
    }
    // Image i, turned, is near image `from` as it is.
    oriented[o * count + i] = h;
    planted.emplace_back(static_cast<uint32_t>(from), static_cast<uint32_t>(i));
  }
  char head[160];
  std::snprintf(head, sizeof head,
                "near-pairs-scale-oriented hashes=%zu oriented=%zu "
                "cropped=%zu distance=%d",
                count, oriented.size(), cropped.size(), distance);
  return timeScaleSearch(
      head, threads, planted,
      [&](uint32_t, uint32_t, int d) { return d <= distance; },
      [&](const auto& keep) {
        return forEachNearPairAnyOrientation(
            hashes, oriented, cropped, distance, threads,
            [&](unsigned thread, uint32_t i, uint32_t j, int d, Orientation) {
              keep(thread, i, j, d);
            });
      });
}

int listPairs(const std::string& path, int distance) {
  tbkImageSequence sequence;
  if (!sequence.load(path)) return 1;
  std::vector<ImageFingerprint> prints = fingerprintSequence(sequence, 4);
  std::vector<uint64_t> hashes;
  for (const ImageFingerprint& p : prints) hashes.push_back(p.difference);
  std::mutex guard;
  const Status search = forEachNearPair(
      hashes, {}, distance, 1, [&](unsigned, uint32_t i, uint32_t j, int d) {
        std::lock_guard<std::mutex> lock(guard);
        std::printf("%u %s %u %s %d\n", i, sequence.nameAt(i).c_str(), j,
                    sequence.nameAt(j).c_str(), d);
      });
  return searched(search) ? 0 : 1;
}

int equalFrames(size_t count, unsigned threads) {
  tbkImageSequence input;
  std::vector<ImageFingerprint> prints(count);
  Split split;
  split.folds = 5;
  for (size_t i = 0; i < count; ++i) {
    input.appendName("frame" + std::to_string(i) + ".png");
    prints[i].exact = 0x5EED;
    prints[i].difference = 0;
    prints[i].decoded = true;
    if (i % 10 == 0) {
      const int32_t first = static_cast<int32_t>(i);
      split.addScene(first, first + 9, {static_cast<int>(i / 10 % 5)});
    }
  }
  const auto start = Clock::now();
  DuplicateReport report;
  if (!searched(findDuplicateLeaks(input, prints, split, 4, threads, report))) {
    return 1;
  }
  const double seconds = secondsSince(start);
  std::printf(
      "equal-frames images=%zu threads=%u exact_pairs_fold1=%zu "
      "listed=%zu seconds=%.3f\n",
      count, threads, report.perFold[0].exact.count,
      report.perFold[0].exact.first.size(), seconds);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "see the comment at the top of bench/duplicatesBench.cpp\n");
  return 2;
}

}  // namespace

}  // namespace tobrik

int main(int argc, char** argv) {
  using namespace tobrik;
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "gen-planted") {
    return genPlanted(argv[2], readPhotos(argc, argv, 3));
  }
  if (command == "check-planted" && argc == 4) {
    return checkPlanted(argv[2], argv[3]);
  }
  if (command == "gen-images" && argc >= 5) {
    return genImages(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                     readPhotos(argc, argv, 5));
  }
  if (command == "fingerprint" && argc == 4) {
    return fingerprint(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  }
  if (command == "decode-floor" && argc == 4) {
    return decodeFloor(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
  }
  if (command == "verdicts" && argc == 5) {
    return verdicts(argv[2], std::atoi(argv[3]),
                    static_cast<unsigned>(std::atoi(argv[4])));
  }
  if (command == "pairs" && argc == 4)
    return listPairs(argv[2], std::atoi(argv[3]));
  if (command == "near-pairs" && argc == 4) {
    return nearPairs(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  }
  if (command == "near-pairs-check" && argc == 4) {
    return nearPairsCheck(std::strtoul(argv[2], nullptr, 10),
                          std::atoi(argv[3]));
  }
  if (command == "near-pairs-scale" && argc == 5) {
    return nearPairsScale(std::strtoul(argv[2], nullptr, 10),
                          std::atoi(argv[3]),
                          static_cast<unsigned>(std::atoi(argv[4])));
  }
  if (command == "near-pairs-scale-oriented" && argc == 5) {
    return nearPairsScaleOriented(std::strtoul(argv[2], nullptr, 10),
                                  std::atoi(argv[3]),
                                  static_cast<unsigned>(std::atoi(argv[4])));
  }
  if (command == "equal-frames" && argc == 4) {
    return equalFrames(std::strtoul(argv[2], nullptr, 10),
                       static_cast<unsigned>(std::atoi(argv[3])));
  }
  return usage();
}
