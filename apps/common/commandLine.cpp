#include "common/commandLine.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "tobrik/tbkLogger.h"
#include "tobrik/tobrikVersion.h"

namespace tobrik {

// The callback keeps a reference to `target`, so the variable must outlive the spec. The same
// holds for the text options below.
OptionSpec flagOption(const char* name, bool& target) {
  return {name, false, [&target](const char*) {
            target = true;
            return true;
          }};
}

OptionSpec textOption(const char* name, std::string& target) {
  return {name, true, [&target](const char* text) {
            target = text;
            return true;
          }};
}

OptionSpec textOption(const char* name, std::optional<std::string>& target) {
  return {name, true, [&target](const char* text) {
            target = text;
            return true;
          }};
}

// `rest` is assigned only once the count fits, so a refused command line leaves it as it was,
// while options already applied keep their effect.
bool parseCommandLine(int argc, const char* const* argv,
                      const std::vector<OptionSpec>& options,
                      UnknownOptions unknown, int positionals,
                      std::vector<std::string>& rest) {
  int next = 1;
  int remaining = argc - 1;
  while (remaining > positionals) {
    const char* arg = argv[next];
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& option : options) {
      if (std::strcmp(arg, option.name) == 0) spec = &option;
    }
    if (spec == nullptr) {
      if (unknown == UnknownOptions::kReject) return false;
      // Only this one argument is skipped. With one positional, "-foo 3 a.xml" skips "-foo", then
      // "3" as another unknown argument, and keeps "a.xml".
      next += 1;
      remaining -= 1;
    } else if (spec->takesValue) {
      // The bound is tested first, so `argv[next + 1]` is read only when it exists.
      if (next + 1 >= argc || !spec->apply(argv[next + 1])) return false;
      next += 2;
      remaining -= 2;
    } else {
      if (!spec->apply(nullptr)) return false;
      next += 1;
      remaining -= 1;
    }
  }
  // A value option can take one argument too many: with two positionals, "-folds 3 a.xml" goes
  // from 3 remaining to 1, which ends the loop and is refused here.
  if (remaining != positionals) return false;
  rest.assign(argv + next, argv + next + positionals);
  return true;
}

// `numericValue` stays false, so parseToolCommandLine() takes the value as left out when exactly
// the positionals follow the option.
OptionSpec checkedOption(const char* name, std::string wants,
                         std::function<bool(const char* value)> apply) {
  OptionSpec spec{name, true, std::move(apply)};
  spec.wants = std::move(wants);
  return spec;
}

namespace {

bool isHelp(const char* arg) {
  return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

// Edit distance with letter case ignored, so that "-leaveoneout" is as close
// to "-leaveOneOut" as a name can be.
size_t editDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // One row of the distance table is enough: after round i, `row[j]` is the distance between the
  // first i characters of `a` and the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous round's value for j - 1, which `row` has already overwritten
    // when column j needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1,
                    diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Returns the option an unknown `arg` was most likely meant to be: the
// nearest by edit distance when at most 2 edits and at most a third of the
// name apart ("-fold", "--folds", "-Width"), else the one option that
// `arg` begins ("-dup"); null when none is close.
const OptionSpec* closestOption(std::string_view arg,
                                const std::vector<OptionSpec>& options) {
  const OptionSpec* best = nullptr;
  size_t bestDistance = 0;
  for (const OptionSpec& option : options) {
    std::string_view name(option.name);
    size_t distance = editDistance(arg, name);
    // Short names allow fewer edits: a name of 5 characters allows 1, since 3 * 2 exceeds 5, and
    // one of 6 allows 2. On a tie the option listed first stays.
    if (distance <= 2 && 3 * distance <= name.size() &&
        (best == nullptr || distance < bestDistance)) {
      best = &option;
      bestDistance = distance;
    }
  }
  // Fewer than three characters, such as "-d", say too little for a guess by prefix.
  if (best != nullptr || arg.size() < 3) return best;
  for (const OptionSpec& option : options) {
    if (std::string_view(option.name).substr(0, arg.size()) == arg) {
      if (best != nullptr) return nullptr;  // more than one: no guess
      best = &option;
    }
  }
  return best;
}

std::string quoted(const char* text) {
  return "\"" + tbkPrintable(text) + "\"";
}

CommandLineVerdict rejected(std::string problem) {
  return {CommandLineOutcome::kRejected, std::move(problem)};
}

// The reading of one command line, step by step: the options in turn, then
// the count of positionals, then the options' needs and exclusions.
class CommandLineReader {
 public:
  CommandLineReader(int argc, const char* const* argv,
                    const ToolCommandLine& line)
      : argc_(argc),
        argv_(argv),
        line_(line),
        positionals_(static_cast<int>(line.positionals.size())),
        remaining_(argc - 1) {}

  CommandLineVerdict read() {
    while (remaining_ > positionals_) {
      const char* arg = argv_[next_];
      if (isHelp(arg)) return {CommandLineOutcome::kHelp, {}};
      const OptionSpec* spec = find(arg);
      // A plain word here is the first of too many positionals.
      if (spec == nullptr && arg[0] != '-') break;
      if (spec == nullptr) return unknownOption(arg);
      given_.push_back(spec);
      if (std::optional<CommandLineVerdict> refused = take(*spec, arg)) {
        return *refused;
      }
    }
    for (int i = next_; i < argc_; ++i) {
      if (isHelp(argv_[i])) return {CommandLineOutcome::kHelp, {}};
    }
    if (remaining_ != positionals_) return wrongPositionals();
    if (std::optional<CommandLineVerdict> refused = combinations()) {
      return *refused;
    }
    for (int i = 0; i < positionals_; ++i) {
      *line_.positionals[static_cast<size_t>(i)].target = argv_[next_ + i];
    }
    return {};
  }

 private:
  const OptionSpec* find(const char* arg) const {
    for (const OptionSpec& option : line_.options) {
      if (std::strcmp(arg, option.name) == 0) return &option;
    }
    return nullptr;
  }

  CommandLineVerdict unknownOption(const char* arg) const {
    std::string problem = "unknown option " + tbkPrintable(arg);
    if (const OptionSpec* meant = closestOption(arg, line_.options)) {
      problem += " (did you mean " + std::string(meant->name) + "?)";
    }
    return rejected(problem);
  }

  // Applies option `spec` (given as `arg`) and its value; returns the
  // verdict when they do not fit.
  std::optional<CommandLineVerdict> take(const OptionSpec& spec,
                                         const char* arg) {
    if (!spec.takesValue) {
      (void)spec.apply(nullptr);  // a flag has nothing to refuse
      next_ += 1;
      remaining_ -= 1;
      return std::nullopt;
    }
    const std::string needsValue = std::string(arg) + " needs a value";
    if (next_ + 1 >= argc_) return rejected(needsValue);
    const char* value = argv_[next_ + 1];
    // When exactly the positionals follow the option ("-folds a.xml l.txt"),
    // its value was left out, unless it is a number the option takes
    // ("-folds 3 a.xml": a positional is missing); a text value cannot tell
    // a path from a value, and the value left out is the likelier.
    const bool onlyPositionalsFollow = remaining_ - 1 == positionals_;
    if (onlyPositionalsFollow && !spec.numericValue) {
      return rejected(needsValue);
    }
    if (!spec.apply(value)) {
      if (onlyPositionalsFollow || find(value) != nullptr || isHelp(value)) {
        return rejected(needsValue);
      }
      return rejected(std::string(arg) + " needs " + spec.wants + ", got " +
                      quoted(value));
    }
    next_ += 2;
    remaining_ -= 2;
    return std::nullopt;
  }

  CommandLineVerdict wrongPositionals() const {
    std::string names;
    for (const PositionalSpec& positional : line_.positionals) {
      names += (names.empty() ? "" : " ") + std::string(positional.name);
    }
    std::string problem = "expected " + std::to_string(positionals_) +
                          (positionals_ == 1 ? " argument (" : " arguments (") +
                          names + "), got " + std::to_string(remaining_);
    for (int i = next_; i < argc_; ++i) {
      if (find(argv_[i]) != nullptr && positionals_ > 0) {
        problem += "; " + std::string(argv_[i]) + " must come before " +
                   line_.positionals[0].name;
        break;
      }
    }
    return rejected(problem);
  }

  bool isGiven(const std::string& name) const {
    return std::any_of(
        given_.begin(), given_.end(),
        [&](const OptionSpec* other) { return name == other->name; });
  }

  // The verdict for an option given without one it needs or with one it
  // excludes.
  std::optional<CommandLineVerdict> combinations() const {
    for (const OptionSpec* spec : given_) {
      for (const std::string& needed : spec->needs) {
        if (!isGiven(needed)) {
          return rejected(std::string(spec->name) + " needs " + needed);
        }
      }
      for (const auto& [excluded, why] : spec->excludes) {
        if (isGiven(excluded)) {
          return rejected(std::string(spec->name) + " cannot go with " +
                          excluded + ", " + why);
        }
      }
    }
    return std::nullopt;
  }

  const int argc_;
  const char* const* argv_;
  const ToolCommandLine& line_;
  const int positionals_;
  int next_ = 1;   // the argument read next
  int remaining_;  // the arguments from next_ on
  std::vector<const OptionSpec*> given_;
};

}  // namespace

CommandLineVerdict parseToolCommandLine(int argc, const char* const* argv,
                                        const ToolCommandLine& line) {
  return CommandLineReader(argc, argv, line).read();
}

std::string programName(int argc, const char* const* argv,
                        const char* fallback) {
  if (argc < 1 || argv[0] == nullptr) return fallback;
  std::string_view path(argv[0]);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // A path ending in a slash leaves nothing after it and also gives the fallback.
  return path.empty() ? fallback : tbkPrintable(path);
}

void printToolUsage(std::ostream& out, const std::string& program,
                    const ToolCommandLine& line) {
  out << "TOBRIK (Version: " TOBRIK_VERSION ")\n\nUSAGE: " << program
      << " [OPTIONS]";
  for (const PositionalSpec& positional : line.positionals) {
    out << ' ' << positional.name;
  }
  out << "\nOPTIONS:\n";
  const auto shownOf = [](const OptionSpec& option) {
    std::string shown = option.name;
    if (*option.valueName != '\0') shown += std::string(" ") + option.valueName;
    return shown;
  };
  // One column for every meaning: 20 wide, or wider for a longer option.
  size_t column = 20;
  for (const OptionSpec& option : line.options) {
    column = std::max(column, shownOf(option).size() + 1);
  }
  auto row = [&](std::string shown, const std::string& meaning) {
    shown += std::string(column - shown.size(), ' ');
    out << "  " << shown << ":: " << meaning << '\n';
  };
  for (const OptionSpec& option : line.options) {
    row(shownOf(option), option.meaning);
  }
  row("-h, --help", "print this text and stop");
  out << '\n';
  if (*line.notes != '\0') out << line.notes << "\n\n";
}

std::optional<int> answerCommandLine(int argc, const char* const* argv,
                                     const ToolCommandLine& line) {
  CommandLineVerdict verdict = parseToolCommandLine(argc, argv, line);
  if (verdict.outcome == CommandLineOutcome::kRun) return std::nullopt;
  const std::string program = programName(argc, argv, line.tool);
  if (verdict.outcome == CommandLineOutcome::kHelp) {
    printToolUsage(std::cout, program, line);
    std::cout.flush();
    return 0;
  }
  // The log level silences only the problem line; the usage text and the -1 come regardless.
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, verdict.problem);
  }
  printToolUsage(std::cerr, program, line);
  return -1;
}

}  // namespace tobrik
