// The leaks table, <report>.leaks.csv: one leaking pair per fold per line,
// for a data frame.  Pure functions; safe on any thread.
#ifndef TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_
#define TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_

#include <string>

#include "leakPairs.h"
#include "tbkImageSequence.h"

namespace tobrik {

// The header line of the leaks table.
constexpr char kLeaksHeader[] =
    "fold,kind,distance,testIndex,testName,trainIndex,trainName\n";

// Appends the leaks table's line of `pair` to `out`: fold counting from 1,
// "exact" or "near", the distance in bits, the indices and the names (quoted
// as RFC 4180 has it).
void appendLeakLine(std::string& out, const LeakPair& pair,
                    const tbkImageSequence& input);

}  // namespace tobrik

#endif  // TOBRIK_APPS_FOLDREPORT_LEAKSTABLE_H_
