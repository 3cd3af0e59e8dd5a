/*
 * Checks the command lines of four tools: the refusals, the help, the layout of the usage and the
 * storing of values. Each entry of a table of tools makes a new settings object together with the
 * ToolCommandLine bound to it. One helper runs answerCommandLine on such a pair with both standard
 * streams captured, another prints the usage that the captured text must match. The last test goes
 * round these helpers and calls parseToolCommandLine itself, because it has to read the typed
 * settings, which the helpers hold only as void.
 */
#include "common/commandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fingerprintImages/fingerprintImages.h"
#include "foldReport/foldReport.h"
#include "makeFoldLabels/makeFoldLabels.h"
#include "makeImageSequence/makeImageSequence.h"
#include "testSupport.h"

namespace tobrik {

namespace {

// Each tool's table, bound to a fresh settings object that lives as long as
// the table.
struct Tool {
  // Not owned: the text has to outlive the entry, as the string literals in kTools do. It also
  // serves as argv[0] when a test gives no program.
  const char* name;
  // The shared_ptr<void> lets tools with different settings types sit in one array and still
  // destroys the right type. A caller must keep the first of the pair for as long as it uses the
  // second.
  std::function<std::pair<std::shared_ptr<void>, ToolCommandLine>()> make;
};

// Settings is deduced from the parameter of the function passed in, so an entry of kTools needs
// only a name and a function.
template <typename Settings>
Tool tool(const char* name, ToolCommandLine (*table)(Settings&)) {
  // Every call of make builds new settings, so values parsed in one case cannot reach the next.
  return {name, [table] {
            auto settings = std::make_shared<Settings>();
            // The void pointer shares ownership of the same object, so the reference given to
            // table stays good after the lambda's own pointer is gone.
            return std::make_pair(std::shared_ptr<void>(settings),
                                  table(*settings));
          }};
}

// A tool has to be listed here to be found by toolNamed and to have its options walked by
// EveryOptionOfEveryTableIsNamed.
const Tool kTools[] = {
    tool("makeImageSequence", makeImageSequenceCommandLine),
    tool("makeFoldLabels", makeFoldLabelsCommandLine),
    tool("foldReport", foldReportCommandLine),
    tool("fingerprintImages", fingerprintImagesCommandLine),
};

const Tool& toolNamed(const std::string& name) {
  for (const Tool& t : kTools) {
    if (name == t.name) return t;
  }
  // A misspelt tool in a case ends the test with that name in the message, as GoogleTest by
  // default reports an uncaught exception as a failure.
  throw std::logic_error("no tool " + name);
}

// An empty status means that the line fits and the tool would go on to its work. The tests expect
// 0 after help and -1 after a refusal.
struct Answer {
  std::optional<int> status;
  std::string out, err;
};

// Runs a tool's start of main() on `args` (argv[0] is `program`).
Answer answer(const Tool& t, const std::vector<std::string>& args,
              const std::string& program = "") {
  // settings is not read here, but it must stay in scope: it owns the object that line is bound
  // to.
  auto [settings, line] = t.make();
  // argv holds pointers into program and args, not copies; both belong to the caller and outlast
  // the call below.
  std::vector<const char*> argv{program.empty() ? t.name : program.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  LoggerGuard logger;
  Answer a;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  a.status =
      answerCommandLine(static_cast<int>(argv.size()), argv.data(), line);
  // Both captures have to be taken back before returning, since GoogleTest allows one capture per
  // stream at a time and the next call starts new ones.
  a.err = ::testing::internal::GetCapturedStderr();
  a.out = ::testing::internal::GetCapturedStdout();
  return a;
}

std::string firstLine(const std::string& text) {
  // Text without a newline comes back whole, as find then gives npos and substr stops at the end.
  return text.substr(0, text.find('\n'));
}

// Builds the expected usage from a table of its own. program is printed as given, so callers pass
// the bare name that they expect, without a directory.
std::string usageOf(const Tool& t, const std::string& program) {
  auto [settings, line] = t.make();
  std::ostringstream usage;
  printToolUsage(usage, program, line);
  return usage.str();
}

// Every refusal is one error line naming the argument and why, then the
// usage on standard error, and status -1.
#define kExt                                                                \
  "-ext needs a comma separated list of extensions, each the text after a " \
  "file name's last \".\" (none empty, none holding \".\" or \"/\", none "  \
  "longer than 253 bytes), "
// Some cases leave out a value where the next word could pass for one: in {"-ext", "d", "s.xml"},
// d could be the value and leave one positional of two, yet the message must name the missing
// value and not the count. The number cases sit just outside the ranges, such as
// 18446744073709551616, one more than 64 bits hold. The escape byte in "-\x1b[2J" must come out as
// the readable text \x1B.
TEST(ToolCommandLineTest, EachRejectedArgumentIsNamed) {
  static const struct {
    const char* tool;
    std::vector<std::string> args;
    // The text expected between "-E- " and the end of the line, or null for a line that must be
    // accepted.
    const char* error;
  } cases[] = {
      {"makeImageSequence",
       {"-ext", "png,", "d", "s.xml"},
       kExt "got \"png,\""},
      {"makeImageSequence", {"-ext", ",", "d", "s.xml"}, kExt "got \",\""},
      // Extensions that can never match a file name's last part.
      {"makeImageSequence",
       {"-ext", "png,tar.gz", "d", "s.xml"},
       kExt "got \"png,tar.gz\""},
      {"makeImageSequence",
       {"-ext", "..png", "d", "s.xml"},
       kExt "got \"..png\""},
      {"makeImageSequence",
       {"-ext", "png/", "d", "s.xml"},
       kExt "got \"png/\""},
      {"makeImageSequence", {"-ext", "d", "s.xml"}, "-ext needs a value"},
      {"makeImageSequence",
       {"-globalPath", "d", "s.xml"},
       "-globalPath needs a value"},
      {"makeImageSequence",
       {"-exclude", "d", "s.xml"},
       "-exclude needs a value"},
      {"makeImageSequence",
       {"-flatt", "d", "s.xml"},
       "unknown option -flatt (did you mean -flat?)"},
      {"makeImageSequence", {"-x", "d", "s.xml"}, "unknown option -x"},
      {"makeImageSequence",
       {"d"},
       "expected 2 arguments (<imageDir> <imageSeq>), got 1"},
      {"foldReport",
       {"-order", "index", "s.xml", "l.txt", "r"},
       "-order needs sequence or scene, got \"index\""},
      {"foldReport",
       {"-fingerprints", "f.csv", "s.xml", "l.txt", "r"},
       "-fingerprints needs -duplicates"},
      {"foldReport",
       {"-duplicates", "-fingerprints", ",", "s.xml", "l.txt", "r"},
       "-fingerprints needs a comma separated list of files or directories, "
       "or @<list file>, got \",\""},
      {"makeFoldLabels",
       {"-hamming", "2", "s.xml", "l.txt"},
       "-hamming needs -duplicates"},
      {"makeFoldLabels",
       {"-maxGroupShare", "0.1", "s.xml", "l.txt"},
       "-maxGroupShare needs -duplicates"},
      {"makeFoldLabels",
       {"-keptLeaks", "k.csv", "s.xml", "l.txt"},
       "-keptLeaks needs -duplicates"},
      {"makeFoldLabels",
       {"-duplicates", "-maxGroupShare", "0", "s.xml", "l.txt"},
       "-maxGroupShare needs a number above 0 and at most 1, got \"0\""},
      {"makeFoldLabels",
       {"-duplicates", "-maxGroupShare", "1.5", "s.xml", "l.txt"},
       "-maxGroupShare needs a number above 0 and at most 1, got \"1.5\""},
      {"makeFoldLabels",
       {"-duplicates", "-maxGroupShare", "nan", "s.xml", "l.txt"},
       "-maxGroupShare needs a number above 0 and at most 1, got \"nan\""},
      {"makeFoldLabels",
       {"-duplicates", "-maxGroupShare", "0.2x", "s.xml", "l.txt"},
       "-maxGroupShare needs a number above 0 and at most 1, got \"0.2x\""},
      {"makeFoldLabels",
       {"-duplicates", "-leaveOneOut", "s.xml", "l.txt"},
       "-duplicates cannot go with -leaveOneOut, which gives every scene its "
       "own fold"},
      {"fingerprintImages",
       {"-part", "4/3", "s.xml", "f.csv"},
       "-part needs K/N with 1 <= K <= N <= 1000000, got \"4/3\""},
      {"fingerprintImages",
       {"-part", "0/3", "s.xml", "f.csv"},
       "-part needs K/N with 1 <= K <= N <= 1000000, got \"0/3\""},
      {"fingerprintImages",
       {"-part", "1/", "s.xml", "f.csv"},
       "-part needs K/N with 1 <= K <= N <= 1000000, got \"1/\""},
      {"fingerprintImages",
       {"s.xml"},
       "expected 2 arguments (<imageSeq> <fingerprints>), got 1"},
      {"makeFoldLabels",
       {"-leaveOneOut", "-stratifyKey", "x", "s.xml", "l.txt"},
       "-stratifyKey cannot go with -leaveOneOut, which makes one fold per "
       "scene and leaves no classes to balance"},
      {"makeFoldLabels",
       {"-folds", "five", "s.xml", "l.txt"},
       "-folds needs a whole number of at least 2, got \"five\""},
      {"makeFoldLabels",
       {"-folds", "1", "s.xml", "l.txt"},
       "-folds needs a whole number of at least 2, got \"1\""},
      {"makeFoldLabels",
       {"-folds", "99999999999", "s.xml", "l.txt"},
       "-folds needs a whole number of at least 2, got \"99999999999\""},
      {"makeFoldLabels", {"-folds", "s.xml", "l.txt"}, "-folds needs a value"},
      {"makeFoldLabels",
       {"-folds", "-seed", "3", "s.xml", "l.txt"},
       "-folds needs a value"},
      {"makeFoldLabels",
       {"-fold", "5", "s.xml", "l.txt"},
       "unknown option -fold (did you mean -folds?)"},
      {"makeFoldLabels",
       {"--folds", "5", "s.xml", "l.txt"},
       "unknown option --folds (did you mean -folds?)"},
      {"makeFoldLabels",
       {"-seed", "-3", "s.xml", "l.txt"},
       "-seed needs a whole number from 0 to 18446744073709551615, got \"-3\""},
      {"makeFoldLabels",
       {"-seed", "18446744073709551616", "s.xml", "l.txt"},
       "-seed needs a whole number from 0 to 18446744073709551615, got "
       "\"18446744073709551616\""},
      {"makeFoldLabels",
       {"-leaveoneout", "s.xml", "l.txt"},
       "unknown option -leaveoneout (did you mean -leaveOneOut?)"},
      {"makeFoldLabels",
       {"-sceneKey", "s.xml", "l.txt"},
       "-sceneKey needs a value"},
      {"makeFoldLabels",
       {"-folds", "3", "s.xml"},
       "expected 2 arguments (<imageSeq> <foldLabels>), got 1"},
      {"makeFoldLabels",
       {"s.xml", "l.txt", "x"},
       "expected 2 arguments (<imageSeq> <foldLabels>), got 3"},
      {"makeFoldLabels",
       {"s.xml", "-folds", "3", "l.txt"},
       "expected 2 arguments (<imageSeq> <foldLabels>), got 4; -folds must "
       "come before <imageSeq>"},
      {"makeFoldLabels",
       {},
       "expected 2 arguments (<imageSeq> <foldLabels>), got 0"},
      {"foldReport",
       {"-width", "0", "s", "l", "r"},
       "-width needs a whole number from 1 to 20000, got \"0\""},
      {"foldReport",
       {"-width", "12x", "s", "l", "r"},
       "-width needs a whole number from 1 to 20000, got \"12x\""},
      {"foldReport", {"-width", "s", "l", "r"}, "-width needs a value"},
      {"foldReport",
       {"-duplicates", "-hamming", "20", "s", "l", "r"},
       "-hamming needs a whole number from 0 to 16, got \"20\""},
      {"foldReport",
       {"-duplicates", "-threads", "0", "s", "l", "r"},
       "-threads needs a whole number from 1 to 1024, got \"0\""},
      {"foldReport",
       {"-duplicates", "-threads", "1025", "s", "l", "r"},
       "-threads needs a whole number from 1 to 1024, got \"1025\""},
      {"foldReport",
       {"-hamming", "2", "s", "l", "r"},
       "-hamming needs -duplicates"},
      {"foldReport", {"-threads", "2", "-duplicates", "s", "l", "r"}, nullptr},
      {"makeFoldLabels",
       {"-duplicates", "-stratifyKey", "_(a|b)_", "-maxGroupShare", "1",
        "-keptLeaks", "k.csv", "s", "l"},
       nullptr},
      {"foldReport",
       {"-width", "9", "-threads", "2", "s", "l", "r"},
       "-threads needs -duplicates"},
      {"foldReport",
       {"-dup", "s", "l", "r"},
       "unknown option -dup (did you mean -duplicates?)"},
      {"foldReport", {"-height", "3", "s", "l", "r"}, "unknown option -height"},
      {"foldReport", {"-\x1b[2J", "s", "l", "r"}, "unknown option -\\x1B[2J"},
      {"foldReport",
       {"s", "l"},
       "expected 3 arguments (<imageSeq> <foldLabels> <report>), got 2"},
  };
  for (const auto& c : cases) {
    const Tool& t = toolNamed(c.tool);
    const std::string what =
        std::string(c.tool) + " " + ::testing::PrintToString(c.args);
    // Started with a directory in front, while the usage compared below has the bare tool name, so
    // this also checks that the path is cut off.
    Answer a = answer(t, c.args, std::string("/opt/bin/") + c.tool);
    if (c.error == nullptr) {
      EXPECT_EQ(a.status, std::nullopt) << what << ": " << a.err;
      continue;
    }
    EXPECT_EQ(a.status, -1) << what;
    EXPECT_EQ(a.out, "") << what;
    // Compares the whole of standard error, so an extra line anywhere fails. For {"-x", "d",
    // "s.xml"} it must be "-E- unknown option -x", a newline and the usage of makeImageSequence.
    EXPECT_EQ(a.err, "-E- " + std::string(c.error) + "\n" + usageOf(t, c.tool))
        << what;
  }
}

// The table itself: every option is named when misspelt, and every value
// option when its value is left out, so that an option added to a tool
// cannot go without its messages.
TEST(ToolCommandLineTest, EveryOptionOfEveryTableIsNamed) {
  for (const Tool& t : kTools) {
    auto [settings, line] = t.make();
    // Exactly as many positionals as the table asks for, so that a wrong count cannot be the
    // reason for a refusal.
    const std::vector<std::string> positionals(line.positionals.size(), "p");
    for (const OptionSpec& option : line.options) {
      const std::string name = option.name;
      // One letter too many, as -foldsx for -folds. The suggestion must be this very option, so a
      // new option that is closer to another's misspelling would fail here.
      std::vector<std::string> args{name + "x"};
      args.insert(args.end(), positionals.begin(), positionals.end());
      EXPECT_EQ(firstLine(answer(t, args).err),
                "-E- unknown option " + name + "x (did you mean " + name + "?)")
          << t.name;
      if (!option.takesValue) continue;
      // The option now stands directly before the positionals. For -folds the line is "-folds p
      // p", which must be refused for the missing value and not for p as a number.
      args[0] = name;
      Answer a = answer(t, args);
      EXPECT_EQ(a.status, -1) << t.name << " " << name;
      EXPECT_EQ(firstLine(a.err), "-E- " + name + " needs a value") << t.name;
      // The space after the name keeps a longer option that starts with the same letters from
      // matching.
      EXPECT_NE(usageOf(t, t.name).find("\n  " + name + " "), std::string::npos)
          << t.name << ": " << name << " is in the usage";
    }
  }
}

// -h and --help print the usage on standard output and end with status 0,
// wherever they stand but as an option's value; the usage names the tool
// as it was started.
TEST(ToolCommandLineTest, HelpGoesToStandardOutput) {
  const Tool& labels = toolNamed("makeFoldLabels");
  static const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"-h"}, true},
      {{"--help"}, true},
      {{"-folds", "3", "--help"}, true},
      {{"-h", "s.xml", "l.txt"}, true},
      {{"s.xml", "-h"}, true},
      {{"-fold", "3", "-h", "s.xml", "l.txt"}, false},  // the typo comes first
      {{"-sceneKey", "-h", "s.xml", "l.txt"}, false},   // a value, and runs
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    // The usage must drop the directory but keep the -1.1 of the file name.
    Answer a = answer(labels, c.args, "../tools/makeFoldLabels-1.1");
    if (!c.help) {
      // An empty status also differs from 0, so this holds both for the refused typo and for the
      // line that runs with -h as its scene key.
      EXPECT_NE(a.status, 0) << what;
      continue;
    }
    EXPECT_EQ(a.status, 0) << what;
    EXPECT_EQ(a.err, "") << what;
    EXPECT_EQ(a.out, usageOf(labels, "makeFoldLabels-1.1")) << what;
  }
  const std::string usage = usageOf(labels, "makeFoldLabels-1.1");
  EXPECT_NE(usage.find("\nUSAGE: makeFoldLabels-1.1 [OPTIONS] <imageSeq> "
                       "<foldLabels>\n"),
            std::string::npos)
      << usage;
  // Every meaning starts in one column, also after the longest options
  // (-stratifyKey <regex>, -fingerprints <files>).
  size_t column = std::string::npos;
  // at is the newline before an option's row, and the search goes on one character later to reach
  // the next row.
  for (size_t at = usage.find("\n  -"); at != std::string::npos;
       at = usage.find("\n  -", at + 1)) {
    const size_t end = usage.find('\n', at + 1);
    const size_t colons = usage.find(" :: ", at);
    // A row without " :: " would otherwise be measured by a later row's colons, or by npos; either
    // is not below end and stops the test.
    ASSERT_LT(colons, end) << usage.substr(at, end - at);
    // The first row sets the column that the others are held to. Both offsets count from the
    // newline before the row, so they compare directly.
    if (column == std::string::npos) column = colons - at;
    EXPECT_EQ(colons - at, column) << usage.substr(at, end - at);
  }
  // Still npos if the loop met no option row, in which case its checks would have passed without
  // testing anything.
  EXPECT_NE(column, std::string::npos);
  // Nothing follows the last slash of "tool/", so the fallback "x" is expected. The temporary
  // vector lives until the call has returned.
  EXPECT_EQ(programName(1, std::vector<const char*>{"tool/"}.data(), "x"), "x");
  // With a count of 0 there is no argv[0] to read, and the null pointer must be left alone.
  EXPECT_EQ(programName(0, nullptr, "x"), "x");
}

// A command line that fits applies every option and stores the positionals.
TEST(ToolCommandLineTest, AFittingLineFillsTheSettings) {
  MakeFoldLabelsSettings s;
  const char* argv[] = {"m",         "-seed", "7",     "-folds", "9",
                        "-sceneKey", "-h",    "a.xml", "l.txt"};
  // The 9 is the number of entries in argv and has to change with them. The table is a temporary,
  // but it writes into s, which is read below; if the line is refused, the test stops here, as the
  // fields would mean nothing.
  ASSERT_EQ(parseToolCommandLine(9, argv, makeFoldLabelsCommandLine(s)).outcome,
            CommandLineOutcome::kRun);
  EXPECT_EQ(s.seed, 7u);
  EXPECT_EQ(s.folds, 9);
  // After an option that takes a value, -h is that value and not a call for help.
  EXPECT_EQ(s.sceneKey, "-h");
  EXPECT_EQ(s.imageSeq, "a.xml");
  EXPECT_EQ(s.foldLabels, "l.txt");
}

}  // namespace

}  // namespace tobrik
