// The house's command-line style, shared by every tool: single-dash, lower
// camel case options ("-createDir", "-foldName fold") in front of a fixed
// number of positional arguments.
//
// Options are looked for only while more arguments remain than the tool's
// positionals, so an option name among the last positionals is a positional.
// A value option takes the next argument whatever it holds; a repeated option
// is applied again (the last one counts).
#ifndef TOBRIK_APPS_COMMON_COMMANDLINE_H_
#define TOBRIK_APPS_COMMON_COMMANDLINE_H_

#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

struct OptionSpec {
  const char* name;  // with its dash: "-createDir"
  bool takesValue;
  // Applies the option (`value` is null for a flag); returns false when the
  // value does not fit, which makes the command line not fit.
  std::function<bool(const char* value)> apply;
};

// Reads all of `text` as a decimal whole number from `low` to `high` into
// `value`.  Returns false, leaving `value` as it was, for an empty text,
// anything after the digits, or a number outside the range or the type.
template <typename T>
bool parseWholeNumber(const char* text, T& value,
                      T low = std::numeric_limits<T>::min(),
                      T high = std::numeric_limits<T>::max()) {
  const char* end = text + std::strlen(text);
  T parsed = 0;
  auto result = std::from_chars(text, end, parsed);
  if (result.ec != std::errc() || result.ptr != end || parsed < low ||
      parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// A flag that turns `target` on.
OptionSpec flagOption(const char* name, bool& target);
// A value option whose text, whatever it holds, is stored in `target` (an
// optional text counts as given, even when empty).
OptionSpec textOption(const char* name, std::string& target);
OptionSpec textOption(const char* name, std::optional<std::string>& target);

// What to do with an argument in front of the positionals that names no
// option: skip it silently, or make the command line not fit.
enum class UnknownOptions { kSkip, kReject };

// Parses argv[1..argc-1] (argv[0] is the program name).  Returns false when
// the command line does not fit: not exactly `positionals` arguments remain
// once the options are taken, an unknown option under kReject, or a value
// that an option refused.  On success `rest` holds the positionals in order.
bool parseCommandLine(int argc, const char* const* argv,
                      const std::vector<OptionSpec>& options,
                      UnknownOptions unknown, int positionals,
                      std::vector<std::string>& rest);

// Runs `body`, the whole of a tool's main() after its command line: ignores
// SIGPIPE and SIGXFSZ, so that a closed standard output or a file size limit
// fails a write instead of killing a run before it cleaned up; makes SIGINT
// and SIGTERM remove the temporary files first (catchStopSignals()); and
// turns any exception into an error line ("out of
// memory", or the exception's text) and status 1, so none escapes main().
// With glibc it also fixes the allocator's mmap threshold, so that the
// memory of one phase of a run is given back before the next.
int runTool(const std::function<int()>& body);

// Raises the soft limit on open descriptors to the hard one, where the
// system allows it; a tool that opens many files calls it at its start.
// Nothing changes when it is not allowed.
void raiseOpenFileLimit();

#endif  // TOBRIK_APPS_COMMON_COMMANDLINE_H_
