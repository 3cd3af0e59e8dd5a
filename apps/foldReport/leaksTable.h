// The leaks table, <report>.leaks.csv: one leaking pair per fold per line,
// for a data frame.  Pure functions; safe on any thread.
#ifndef TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_
#define TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_

#include <string>

#include "duplicates/leakPairs.h"
#include "tobrik/tbkImageSequence.h"

namespace tobrik {

// Returns the header line of the leaks table, with the orientation column
// when `orientations` (a search in any orientation).
std::string leaksHeader(bool orientations);

// Appends the leaks table's line of `pair` to `out`: fold counting from 1,
// "exact" or "near", the distance in bits, the indices and the names (quoted
// as RFC 4180 has it), with `orientations` what makes the training image's
// picture from the test image's ("as is", "turned 90", ...).
void appendLeakLine(std::string& out, const LeakPair& pair,
                    const tbkImageSequence& input, bool orientations);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_
