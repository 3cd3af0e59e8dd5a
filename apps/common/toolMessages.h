// The lines the tools share about the files they read and write: what a run
// wrote where, and hints at the usual mix-up of an image sequence (XML) with
// a fold label file (text).  Call from one thread at a time: logWrote()
// swaps the logger's message callback for its line.
#ifndef TOBRIK_APPS_COMMON_TOOLMESSAGES_H_
#define TOBRIK_APPS_COMMON_TOOLMESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tobrik {

// Logs "wrote <what>" as a message on standard error ("--- wrote ..."), the
// last line of a run, so that standard output stays the tool's table; or
// hands it to the message callback the caller installed.
void logWrote(const std::string& what);

// Logs `line` as a message on standard error ("--- <line>"), as logWrote()
// does, for what a run says about its inputs besides its table.
void logNote(const std::string& line);

// The two kinds of input file the tools take.
enum class InputKind { kImageSequence, kFoldLabels };

// Returns the hint for a file that failed to read as `expected` but looks
// like the other kind (its first non-blank byte is '<', or it begins with
// two whole numbers): " (this looks like a fold label file: are <imageSeq>
// and <foldLabels> in the wrong order?)"; else, also for a file that cannot
// be opened, the empty text.
std::string wrongOrderHint(const std::string& path, InputKind expected);

// Returns the warning for a file about to be written as `written` under the
// other kind's extension (an image sequence named .txt, a fold label file
// named .xml, any letter case); else the empty text.
std::string otherKindsExtension(const std::string& path, InputKind written);

// Appends `name` to `out` as one CSV field: as it is, or in double quotes
// with inner quotes doubled when it holds a comma, a double quote, CR or LF.
void appendCsvName(std::string& out, std::string_view name);

// Appends `value` to `out` in decimal, as the tools' tables write numbers.
void appendCsvNumber(std::string& out, int64_t value);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_TOOLMESSAGES_H_
