#include "duplicates/orientedPairs.h"

#include <algorithm>
#include <tuple>

#include "base/parallel.h"
#include "duplicates/nearPairs.h"

namespace tobrik {

namespace {

struct Found {
  uint32_t i, j;
  uint8_t distance;
  uint8_t orientation;
  // By pair, then the one to keep first: fewest bits, then lowest code.
  bool operator<(const Found& o) const {
    return std::tie(i, j, distance, orientation) <
           std::tie(o.i, o.j, o.distance, o.orientation);
  }
};

}  // namespace

std::vector<uint64_t> groupOrientedHashes(
    const std::vector<ImageFingerprint>& prints, const ExactGroups& groups) {
  const bool any =
      std::any_of(prints.begin(), prints.end(),
                  [](const ImageFingerprint& p) { return p.orientedKnown; });
  if (!any) return {};
  const size_t n = groups.count();
  std::vector<uint64_t> oriented((kOrientations - 1) * n);
  for (size_t g = 0; g < n; ++g) {
    const ImageFingerprint& p = prints[groups.first(g)];
    for (size_t o = 0; o + 1 < kOrientations; ++o) {
      oriented[o * n + g] = p.orientedKnown ? p.oriented[o] : p.difference;
    }
  }
  return oriented;
}

std::vector<uint64_t> groupCroppedHashes(
    const std::vector<ImageFingerprint>& prints, const ExactGroups& groups) {
  const bool any =
      std::any_of(prints.begin(), prints.end(),
                  [](const ImageFingerprint& p) { return p.croppedKnown; });
  if (!any) return {};
  const size_t n = groups.count();
  std::vector<uint64_t> cropped(kCrops * n);
  for (size_t g = 0; g < n; ++g) {
    const ImageFingerprint& p = prints[groups.first(g)];
    for (size_t k = 0; k < kCrops; ++k) {
      cropped[k * n + g] = p.croppedKnown ? p.cropped[k] : p.difference;
    }
  }
  return cropped;
}

Status forEachNearPairAnyOrientation(const std::vector<uint64_t>& hashes,
                                     const std::vector<uint64_t>& oriented,
                                     const std::vector<uint64_t>& cropped,
                                     int maxDistance, unsigned threads,
                                     const OrientedPairVisitor& visit) {
  threads = std::max(1u, threads);
  if (oriented.empty() && cropped.empty()) {
    return forEachNearPair(hashes, {}, maxDistance, threads,
                           [&](unsigned thread, uint32_t i, uint32_t j, int d) {
                             visit(thread, i, j, d, Orientation::kAsIs);
                           });
  }
  const size_t n = hashes.size();
  if (!oriented.empty() && oriented.size() != (kOrientations - 1) * n) {
    return Status::failure("oriented hashes of another count than 7 per hash");
  }
  if (!cropped.empty() && cropped.size() != kCrops * n) {
    return Status::failure("crop hashes of another count than 2 per hash");
  }
  // Every pair is gathered before the first call, so that a search that
  // fails calls nothing.
  std::vector<std::vector<Found>> found(threads);
  Status searched = forEachNearPair(
      hashes, {}, maxDistance, threads,
      [&](unsigned thread, uint32_t i, uint32_t j, int d) {
        found[thread].push_back(Found{i, j, static_cast<uint8_t>(d), 0});
      });
  if (!searched) return searched;
  // The oriented hashes and the crop hashes in turn, not copied into one
  // set: at ten million images they are 720 MB.
  for (const bool crops : {false, true}) {
    const std::vector<uint64_t>& queries = crops ? cropped : oriented;
    if (queries.empty()) continue;
    // A crop hash is a guess at the cut copy's grid, which a simple
    // picture meets by chance more often than a turned one: half the
    // distance (a cut photograph lies within a bit or two of it).
    searched = forEachNearQuery(
        hashes, {}, queries, {}, crops ? maxDistance / 2 : maxDistance, threads,
        [&](unsigned thread, uint32_t q, uint32_t j, int d) {
          const uint32_t i = static_cast<uint32_t>(q % n);
          if (i == j) return;  // a symmetric picture is no pair
          const auto o = crops ? Orientation::kCropped
                               : static_cast<Orientation>(q / n + 1);
          // j looks like i in o; seen from the lower index the
          // other way.
          found[thread].push_back(
              i < j ? Found{i, j, static_cast<uint8_t>(d),
                            static_cast<uint8_t>(o)}
                    : Found{j, i, static_cast<uint8_t>(d),
                            static_cast<uint8_t>(inverseOf(o))});
        });
    if (!searched) return searched;
  }
  std::vector<Found> all;
  size_t total = 0;
  for (const auto& part : found) total += part.size();
  all.reserve(total);
  for (auto& part : found) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<Found>().swap(part);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Found& a, const Found& b) {
                          return a.i == b.i && a.j == b.j;
                        }),
            all.end());
  forEachOnThreads(all.size(), threads, [&](unsigned thread, size_t k) {
    const Found& f = all[k];
    visit(thread, f.i, f.j, f.distance,
          static_cast<Orientation>(f.orientation));
  });
  return Status();
}

}  // namespace tobrik
