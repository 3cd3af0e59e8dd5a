#include "duplicates/nearPairs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/parallel.h"

namespace tobrik {

namespace {

// Each block is indexed by a table of 2^bits bucket starts, so a block may
// be no wider than the hashes allow to fill: about 4 slots per hash, and
// 2^16 slots at least.
int widestBlock(size_t count) {
  int bits = 16;
  while (bits < 32 && (size_t{1} << bits) < 4 * count) ++bits;
  return bits;
}

// The number of values within `radius` bits of one value of `bits` bits.
double probesPerBlock(int bits, int radius) {
  double probes = 0, term = 1;  // term: bits choose k
  for (int k = 0; k <= radius && k <= bits; ++k) {
    probes += term;
    term = term * (bits - k) / (k + 1);
  }
  return probes;
}

// Bits set in `x`.  The portable baseline of x86-64 has no population
// count instruction and a library call per candidate would cost more than
// the scan, so the scan is built twice: with the instruction where the
// processor has it, and with this count in parallel within the word.
inline int popcountSwar(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int>((x * 0x0101010101010101u) >> 56);
}

template <bool kInstruction>
__attribute__((always_inline)) inline int popcount(uint64_t x) {
  if constexpr (kInstruction) {
    return __builtin_popcountll(x);
  } else {
    return popcountSwar(x);
  }
}

// A block's index.  The hashes stand in it beside their indices, so that a
// bucket's candidates are checked in one sequential scan.
struct Block {
  int shift;
  int bits;
  uint64_t mask;                 // of the block's value, after the shift
  std::vector<uint32_t> starts;  // bucket v: entries [starts[v], starts[v+1])
  std::vector<uint64_t> hashes;  // by block value
  std::vector<uint32_t> indices;
  uint64_t value(uint64_t hash) const { return (hash >> shift) & mask; }
};

// The blocks' places in the hash, without their contents.
std::vector<Block> blockLayout(int blocks) {
  std::vector<Block> index(static_cast<size_t>(blocks));
  int shift = 0;
  for (int t = 0; t < blocks; ++t) {
    Block& block = index[static_cast<size_t>(t)];
    block.shift = shift;
    block.bits = 64 / blocks + (t < 64 % blocks ? 1 : 0);
    block.mask =
        block.bits == 64 ? ~uint64_t{0} : (uint64_t{1} << block.bits) - 1;
    shift += block.bits;
  }
  return index;
}

// Fills `block` with the usable hashes [first, last) of `hashes`, by a
// counting sort on the block's value.
void fillBlock(Block& block, const std::vector<uint64_t>& hashes,
               const std::vector<bool>& usable, size_t first, size_t last) {
  block.starts.assign((size_t{1} << block.bits) + 1, 0);
  for (size_t i = first; i < last; ++i) {
    if (usable.empty() || usable[i]) {
      ++block.starts[block.value(hashes[i]) + 1];
    }
  }
  for (size_t v = 1; v < block.starts.size(); ++v) {
    block.starts[v] += block.starts[v - 1];
  }
  block.hashes.resize(block.starts.back());
  block.indices.resize(block.starts.back());
  std::vector<uint32_t> next(block.starts.begin(), block.starts.end() - 1);
  for (size_t i = first; i < last; ++i) {
    if (usable.empty() || usable[i]) {
      const uint32_t slot = next[block.value(hashes[i])]++;
      block.hashes[slot] = hashes[i];
      block.indices[slot] = static_cast<uint32_t>(i);
    }
  }
}

std::vector<Block> buildBlocks(const std::vector<uint64_t>& hashes,
                               const std::vector<bool>& usable, int blocks) {
  std::vector<Block> index = blockLayout(blocks);
  for (Block& block : index) fillBlock(block, hashes, usable, 0, hashes.size());
  return index;
}

// Calls probe(v) for every value v within `radius` bits of `value` in a
// block of `bits` bits: `value` itself, then one flipped bit, and so on.
template <typename Probe>
void forEachWithin(uint64_t value, int bits, int radius, int from,
                   Probe&& probe) {
  probe(value);
  if (radius == 0) return;
  for (int b = from; b < bits; ++b) {
    forEachWithin(value ^ (uint64_t{1} << b), bits, radius - 1, b + 1, probe);
  }
}

// One bucket's hashes (the queries) against the hashes of a bucket within
// the radius (the candidates), in block `block` of `index`.
// The queries come from `queries`: the index's own block for the pairs
// within one set of hashes (each pair once, i < j), or a block of other
// hashes searched in the index (every query with every hash near it).
struct Scan {
  const std::vector<Block>& index;
  size_t block;
  const Block& queries;
  bool ownHashes;
  int radius;
  int maxDistance;
  unsigned thread;
  const NearPairVisitor& visit;
  uint32_t queriesBegin, queriesEnd;
  uint32_t candidatesBegin, candidatesEnd;
};

template <bool kInstruction>
__attribute__((always_inline)) inline void scanBuckets(const Scan& s) {
  const Block& block = s.index[s.block];
  for (uint32_t q = s.queriesBegin; q < s.queriesEnd; ++q) {
    const uint64_t hash = s.queries.hashes[q];
    const uint32_t i = s.queries.indices[q];
    for (uint32_t e = s.candidatesBegin; e < s.candidatesEnd; ++e) {
      const uint64_t apart = hash ^ block.hashes[e];
      const int distance = popcount<kInstruction>(apart);
      if (distance > s.maxDistance) continue;
      const uint32_t j = block.indices[e];
      if (s.ownHashes && j <= i) continue;
      // Found once: at the first block within the radius.
      bool earlier = false;
      for (size_t u = 0; u < s.block && !earlier; ++u) {
        earlier = popcount<kInstruction>(s.index[u].value(apart)) <= s.radius;
      }
      if (!earlier) s.visit(s.thread, i, j, distance);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
#endif
void scanWithInstruction(const Scan& s) {
  scanBuckets<true>(s);
}

void scanPortably(const Scan& s) { scanBuckets<false>(s); }

bool processorCountsBits() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("popcnt");
#else
  return true;  // the compiler's count is an instruction elsewhere
#endif
}

// The search numbers hashes with 32 bits, UINT32_MAX left free.
Status checkSearch(size_t hashes, int maxDistance) {
  if (hashes >= 0xffffffffu) {
    return Status::failure("more hashes than the pair search takes (" +
                           std::to_string(hashes) + ", at most 4294967294)");
  }
  if (maxDistance < 0 || maxDistance > 64) {
    return Status::failure("a Hamming distance of " +
                           std::to_string(maxDistance) + ", not 0 to 64");
  }
  return Status();
}

// Searches block `t` of `index` for the hashes of `queries` (sorted as that
// block; the block itself when `ownHashes`).  The queries go bucket by
// bucket, so that a bucket and those within the radius of it stay in the
// caches for all of its hashes.  A task is a stretch of buckets.
void searchBlock(const std::vector<Block>& index, size_t t,
                 const Block& queries, bool ownHashes, const BlockPlan& plan,
                 int maxDistance, unsigned threads,
                 const NearPairVisitor& visit, bool portableCount) {
  constexpr size_t kBucketsPerTask = 1024;
  const Block& block = index[t];
  const size_t buckets = queries.starts.size() - 1;
  const size_t tasks = (buckets + kBucketsPerTask - 1) / kBucketsPerTask;
  forEachOnThreads(tasks, threads, [&](unsigned thread, size_t k) {
    const size_t end = std::min(buckets, (k + 1) * kBucketsPerTask);
    for (size_t v = k * kBucketsPerTask; v < end; ++v) {
      const uint32_t queriesBegin = queries.starts[v];
      const uint32_t queriesEnd = queries.starts[v + 1];
      if (queriesBegin == queriesEnd) continue;
      forEachWithin(v, block.bits, plan.radius, 0, [&](uint64_t near) {
        const Scan scan{index,
                        t,
                        queries,
                        ownHashes,
                        plan.radius,
                        maxDistance,
                        thread,
                        visit,
                        queriesBegin,
                        queriesEnd,
                        block.starts[near],
                        block.starts[near + 1]};
        if (portableCount) {
          scanPortably(scan);
        } else {
          scanWithInstruction(scan);
        }
      });
    }
  });
}

}  // namespace

BlockPlan planBlocks(size_t count, int maxDistance) {
  const int widest = widestBlock(count);
  BlockPlan best;
  double bestCost = -1;
  for (int m = 1; m <= 64 && m <= maxDistance + 1; ++m) {
    const int bits = (64 + m - 1) / m;
    if (bits > widest) continue;
    const int radius = maxDistance / m;
    // Per hash: the probes, and the candidates they find.  A candidate
    // costs a step of a sequential scan; a probe a look-up in the bucket
    // table, a cache miss once the table outgrows the caches.
    const double tableBytes = std::ldexp(4.0, bits);
    const double probeCost = tableBytes > (1 << 20) ? 16.0 : 2.0;
    const double probes = m * probesPerBlock(bits, radius);
    const double cost = probes * (probeCost + static_cast<double>(count) /
                                                  std::ldexp(1.0, bits));
    if (bestCost < 0 || cost < bestCost) {
      bestCost = cost;
      best = BlockPlan{m, radius};
    }
  }
  if (bestCost < 0) {
    // Blocks narrow enough to index do not reach: every block exact, as
    // many as the widths allow.
    const int m = (64 + widest - 1) / widest;
    best = BlockPlan{m, maxDistance / m};
  }
  return best;
}

Status forEachNearPair(const std::vector<uint64_t>& hashes,
                       const std::vector<bool>& usable, int maxDistance,
                       unsigned threads, const NearPairVisitor& visit) {
  return forEachNearPair(hashes, usable, maxDistance, threads, visit,
                         !processorCountsBits());
}

Status forEachNearPair(const std::vector<uint64_t>& hashes,
                       const std::vector<bool>& usable, int maxDistance,
                       unsigned threads, const NearPairVisitor& visit,
                       bool portableCount) {
  if (Status checked = checkSearch(hashes.size(), maxDistance); !checked) {
    return checked;
  }
  const BlockPlan plan = planBlocks(hashes.size(), maxDistance);
  const std::vector<Block> index = buildBlocks(hashes, usable, plan.blocks);
  for (size_t t = 0; t < index.size(); ++t) {
    searchBlock(index, t, index[t], true, plan, maxDistance, threads, visit,
                portableCount);
  }
  return Status();
}

Status forEachNearQuery(const std::vector<uint64_t>& hashes,
                        const std::vector<bool>& usable,
                        const std::vector<uint64_t>& queries,
                        const std::vector<bool>& queryUsable, int maxDistance,
                        unsigned threads, const NearPairVisitor& visit) {
  if (Status checked = checkSearch(hashes.size(), maxDistance); !checked) {
    return checked;
  }
  if (queries.size() >= 0xffffffffu) {
    return Status::failure("more queries than the search takes (" +
                           std::to_string(queries.size()) +
                           ", at most 4294967294)");
  }
  const BlockPlan plan = planBlocks(hashes.size(), maxDistance);
  const std::vector<Block> index = buildBlocks(hashes, usable, plan.blocks);
  // The queries are sorted by block value as the index is, so that they go
  // bucket by bucket as the pairs within one set do; a stretch of them at a
  // time, no longer than the hashes, so that the sorted copy of the queries
  // costs no more than one block of the index.
  const size_t stretch = std::max<size_t>(hashes.size(), 1);
  std::vector<Block> sorted = blockLayout(plan.blocks);
  for (size_t first = 0; first < queries.size(); first += stretch) {
    const size_t last = std::min(queries.size(), first + stretch);
    for (size_t t = 0; t < index.size(); ++t) {
      fillBlock(sorted[t], queries, queryUsable, first, last);
      searchBlock(index, t, sorted[t], false, plan, maxDistance, threads, visit,
                  !processorCountsBits());
    }
  }
  return Status();
}

}  // namespace tobrik
