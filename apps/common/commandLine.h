// The house's command-line style, shared by every tool: single-dash, lower
// camel case options ("-createDir", "-foldName fold") in front of a fixed
// number of positional arguments.  Parsing only fills the caller's settings:
// nothing here may be shared between threads while a parse runs.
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
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tobrik {

struct OptionSpec {
  const char* name;  // with its dash: "-createDir"
  bool takesValue;
  // Applies the option (`value` is null for a flag); returns false when the
  // value does not fit, which makes the command line not fit.
  std::function<bool(const char* value)> apply;

  // The rest describes the option to the tools that explain their command
  // line (parseToolCommandLine(), printToolUsage()).
  // What a refused value should have been: "a whole number of at least 2".
  std::string wants{};
  const char* valueName = "";  // shown after the name in the usage: "<K>"
  std::string meaning{};       // the option's line in the usage
  // Whether the value is a number, which a positional (a path) hardly is.
  bool numericValue = false;
  // Options that must be given too when this one is: "-hamming" needs
  // "-duplicates".
  std::vector<std::string> needs{};
  // Options that must not be given with this one, each with the reason:
  // "-stratifyKey" excludes "-leaveOneOut".
  std::vector<std::pair<std::string, std::string>> excludes{};

  // Sets the option's usage line; returns the option.
  OptionSpec& usage(const char* shownValue, std::string text) {
    valueName = shownValue;
    meaning = std::move(text);
    return *this;
  }
  // Adds `other` to the options this one needs; returns the option.
  OptionSpec& needing(const char* other) {
    needs.emplace_back(other);
    return *this;
  }
  // Adds `other` to the options this one cannot go with, saying `why`;
  // returns the option.
  OptionSpec& excluding(const char* other, const char* why) {
    excludes.emplace_back(other, why);
    return *this;
  }
};

// Returns "<low> to <high>", the range of a bounded option for its usage
// line.
inline std::string rangeText(long long low, long long high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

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

// Returns what a whole number from `low` to `high` is called in the messages:
// "a whole number of at least 2" when `high` is the type's largest and `low`
// not its smallest, else "a whole number from 1 to 20000".
template <typename T>
std::string wholeNumberWanted(T low, T high) {
  if (high == std::numeric_limits<T>::max() &&
      low != std::numeric_limits<T>::min()) {
    return "a whole number of at least " + std::to_string(low);
  }
  return "a whole number from " + std::to_string(low) + " to " +
         std::to_string(high);
}

// A value option that reads a decimal whole number from `low` to `high`
// into `target` (see parseWholeNumber()).
template <typename T>
OptionSpec wholeNumberOption(const char* name, T& target, T low,
                             T high = std::numeric_limits<T>::max()) {
  OptionSpec spec{name, true, [&target, low, high](const char* text) {
                    return parseWholeNumber(text, target, low, high);
                  }};
  spec.wants = wholeNumberWanted(low, high);
  spec.numericValue = true;
  return spec;
}
template <typename T>
OptionSpec wholeNumberOption(const char* name, std::optional<T>& target, T low,
                             T high = std::numeric_limits<T>::max()) {
  OptionSpec spec{name, true, [&target, low, high](const char* text) {
                    T value{};
                    if (!parseWholeNumber(text, value, low, high)) return false;
                    target = value;
                    return true;
                  }};
  spec.wants = wholeNumberWanted(low, high);
  spec.numericValue = true;
  return spec;
}

// A value option with its own check: `apply` returns false for a value that
// is not `wants` ("a comma separated list of extensions").
OptionSpec checkedOption(const char* name, std::string wants,
                         std::function<bool(const char* value)> apply);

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

// A tool's whole command line as a table: options in front of a fixed list of
// positional arguments, each bound to where its value goes.  The tools other
// than crossSplit are described this way, so that they share one parser, one
// usage layout and one wording of every refusal.
struct PositionalSpec {
  const char* name;     // as the usage shows it: "<imageSeq>"
  std::string* target;  // receives the argument
};
struct ToolCommandLine {
  const char* tool;  // the tool's name, when argv[0] gives none
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  const char* notes = "";  // printed after the options, when not empty
};

enum class CommandLineOutcome { kRun, kHelp, kRejected };
struct CommandLineVerdict {
  CommandLineOutcome outcome = CommandLineOutcome::kRun;
  // For kRejected, the argument and why, without the "-E-" marker:
  // "-folds needs a whole number of at least 2, got \"five\"".
  std::string problem;
};

// Parses argv[1..argc-1] against `line`, as parseCommandLine() under kReject
// but saying why a command line does not fit.  Returns kHelp when -h or
// --help stands anywhere but as an option's value; kRejected, with the one
// problem found first, for an unknown option (with the closest option's name
// when one is close), a refused or missing value, a "needs" or "excludes"
// relation broken,
// or a wrong count of positionals; else kRun, with the options applied and
// the positionals stored.  Options already applied stay applied on refusal.
CommandLineVerdict parseToolCommandLine(int argc, const char* const* argv,
                                        const ToolCommandLine& line);

// Returns the base name of argv[0], or `fallback` when there is none.
std::string programName(int argc, const char* const* argv,
                        const char* fallback);

// Writes the usage text of `line` to `out`, naming the tool `program`.
void printToolUsage(std::ostream& out, const std::string& program,
                    const ToolCommandLine& line);

// The start of a tool's main(): parses the command line.  Returns nothing
// when the tool is to run; 0 after writing the usage to standard output for
// -h or --help; -1 after logging the problem as an error and writing the
// usage to standard error.
std::optional<int> answerCommandLine(int argc, const char* const* argv,
                                     const ToolCommandLine& line);

}  // namespace tobrik

#endif  // TOBRIK_APPS_COMMON_COMMANDLINE_H_
