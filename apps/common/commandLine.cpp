#include "commandLine.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

#include "tbkLogger.h"
#include "tobrikVersion.h"

namespace tobrik {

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
      next += 1;
      remaining -= 1;
    } else if (spec->takesValue) {
      if (next + 1 >= argc || !spec->apply(argv[next + 1])) return false;
      next += 2;
      remaining -= 2;
    } else {
      if (!spec->apply(nullptr)) return false;
      next += 1;
      remaining -= 1;
    }
  }
  if (remaining != positionals) return false;
  rest.assign(argv + next, argv + next + positionals);
  return true;
}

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
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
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
    if (distance <= 2 && 3 * distance <= name.size() &&
        (best == nullptr || distance < bestDistance)) {
      best = &option;
      bestDistance = distance;
    }
  }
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

}  // namespace

CommandLineVerdict parseToolCommandLine(int argc, const char* const* argv,
                                        const ToolCommandLine& line) {
  const std::vector<OptionSpec>& options = line.options;
  const int positionals = static_cast<int>(line.positionals.size());
  auto find = [&](const char* arg) -> const OptionSpec* {
    for (const OptionSpec& option : options) {
      if (std::strcmp(arg, option.name) == 0) return &option;
    }
    return nullptr;
  };
  std::vector<const OptionSpec*> given;
  int next = 1;
  int remaining = argc - 1;
  while (remaining > positionals) {
    const char* arg = argv[next];
    if (isHelp(arg)) return {CommandLineOutcome::kHelp, {}};
    const OptionSpec* spec = find(arg);
    if (spec == nullptr) {
      // A plain word here is the first of too many positionals.
      if (arg[0] != '-') break;
      std::string problem = "unknown option " + tbkPrintable(arg);
      if (const OptionSpec* meant = closestOption(arg, options)) {
        problem += " (did you mean " + std::string(meant->name) + "?)";
      }
      return rejected(problem);
    }
    given.push_back(spec);
    if (!spec->takesValue) {
      (void)spec->apply(nullptr);  // a flag has nothing to refuse
      next += 1;
      remaining -= 1;
      continue;
    }
    const std::string needsValue = std::string(arg) + " needs a value";
    if (next + 1 >= argc) return rejected(needsValue);
    const char* value = argv[next + 1];
    // When exactly the positionals follow the option ("-folds a.xml l.txt"),
    // its value was left out, unless it is a number the option takes
    // ("-folds 3 a.xml": a positional is missing); a text value cannot tell
    // a path from a value, and the value left out is the likelier.
    const bool onlyPositionalsFollow = remaining - 1 == positionals;
    if (onlyPositionalsFollow && !spec->numericValue) {
      return rejected(needsValue);
    }
    if (!spec->apply(value)) {
      if (onlyPositionalsFollow || find(value) != nullptr || isHelp(value)) {
        return rejected(needsValue);
      }
      return rejected(std::string(arg) + " needs " + spec->wants + ", got " +
                      quoted(value));
    }
    next += 2;
    remaining -= 2;
  }
  for (int i = next; i < argc; ++i) {
    if (isHelp(argv[i])) return {CommandLineOutcome::kHelp, {}};
  }
  if (remaining != positionals) {
    std::string names;
    for (const PositionalSpec& positional : line.positionals) {
      names += (names.empty() ? "" : " ") + std::string(positional.name);
    }
    std::string problem = "expected " + std::to_string(positionals) +
                          (positionals == 1 ? " argument (" : " arguments (") +
                          names + "), got " + std::to_string(remaining);
    for (int i = next; i < argc; ++i) {
      if (find(argv[i]) != nullptr && positionals > 0) {
        problem += "; " + std::string(argv[i]) + " must come before " +
                   line.positionals[0].name;
        break;
      }
    }
    return rejected(problem);
  }
  auto isGiven = [&](const std::string& name) {
    return std::any_of(
        given.begin(), given.end(),
        [&](const OptionSpec* other) { return name == other->name; });
  };
  for (const OptionSpec* spec : given) {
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
  for (int i = 0; i < positionals; ++i) {
    *line.positionals[static_cast<size_t>(i)].target = argv[next + i];
  }
  return {};
}

std::string programName(int argc, const char* const* argv,
                        const char* fallback) {
  if (argc < 1 || argv[0] == nullptr) return fallback;
  std::string_view path(argv[0]);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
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
  auto row = [&](std::string shown, const std::string& meaning) {
    shown += std::string(shown.size() < 20 ? 20 - shown.size() : 1, ' ');
    out << "  " << shown << ":: " << meaning << '\n';
  };
  for (const OptionSpec& option : line.options) {
    std::string shown = option.name;
    if (*option.valueName != '\0') shown += std::string(" ") + option.valueName;
    row(shown, option.meaning);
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
  if (tbkLogger::getLogLevel() >= TBK_LOG_ERROR) {
    tbkLogger::logMessage(TBK_LOG_ERROR, verdict.problem);
  }
  printToolUsage(std::cerr, program, line);
  return -1;
}

}  // namespace tobrik
