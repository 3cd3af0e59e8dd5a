// The limits that the tools decoding images for their duplicate search
// share: how far apart near duplicates may be (-hamming) and how many
// threads may decode (-threads), and the threads a run starts when none are
// asked for.  Constants and a function of its arguments only: free to use
// from any thread.
#ifndef TOBRIK_APPS_COMMON_DUPLICATESEARCHLIMITS_H_
#define TOBRIK_APPS_COMMON_DUPLICATESEARCHLIMITS_H_

#include <cstddef>

#include "base/parallel.h"

namespace tobrik {

// The largest -hamming and -threads values.
constexpr int kMaxHamming = 16;
constexpr unsigned kMaxThreads = 1024;

// Returns `asked` (a -threads value), or for 0 the threads worth starting on
// `images` images: the CPUs the process was given, at most kMaxThreads.  Never
// fails.
inline unsigned decodeThreads(unsigned asked, size_t images) {
  return asked > 0 ? asked : threadsFor(images, kMaxThreads);
}

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_DUPLICATESEARCHLIMITS_H_
