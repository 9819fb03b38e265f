/*
 * Pins down the command-line flag parser: which arguments become values, which are left over, and
 * the exact text of errors and of the defaults listing. Most parsing rules are rows of one table.
 * For each row, parse() runs on the arguments against the set from testFlags(), and describe()
 * folds the result into a string that is compared with the row's expected one. The later tests
 * cover what needs another flag set or a direct look at the values. Each test builds its own
 * FlagSet, so no state passes between them.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ordelt {
namespace {

// Two flags of each kind. describe() reads these four names literally, so a flag added here stays
// invisible in the table until describe() prints it too.
FlagSet testFlags() {
  FlagSet flags;
  flags.define("cli", FlagKind::kSwitch, "switch one");
  flags.define("json", FlagKind::kSwitch, "switch two");
  flags.define("port", FlagKind::kText, "text one");
  flags.define("operation", FlagKind::kText, "text two");
  return flags;
}

// One line that shows everything a parse produced, so that each case is a single comparison.
std::string describe(const FlagParse& p) {
  // Help and failure return early, so rows with those outcomes say nothing about values or
  // leftover arguments; a parsed result goes on to the full listing.
  switch (p.outcome) {
  case FlagParse::Outcome::kHelp:
    return "help";
  case FlagParse::Outcome::kFailed:
    return "error: " + p.errorLine;
  case FlagParse::Outcome::kParsed:
    break;
  }
  // to_string() turns the bool into 0 or 1. The brackets make empty text and outer spaces visible,
  // as in "operation=[ Ports ]".
  std::string s = "cli=" + std::to_string(p.values.on("cli")) +
                  " json=" + std::to_string(p.values.on("json")) + " port=[" +
                  p.values.text("port") + "] operation=[" + p.values.text("operation") + "] rest=[";
  // The bar goes before each item but the first, so the leftovers "" and "--cli" print as
  // "rest=[|--cli]", with the empty one still showing.
  for (std::size_t i = 0; i < p.rest.size(); ++i)
    s += (i ? "|" : "") + p.rest[i];
  return s + "]";
}

struct ParseCase {
  std::vector<std::string> args;
  std::string expected;
};

// Expected strings are matched character by character. For example, in {"--port", "--bogus",
// "--cli"} the text flag consumes "--bogus" unchecked, and parsing then resumes at "--cli", giving
// cli=1 and an empty rest. Error lines name a flag with a single dash however it was typed, while
// bad syntax is quoted exactly as given.
const ParseCase kParseCases[] = {
    {{}, "cli=0 json=0 port=[] operation=[] rest=[]"},
    // Both dash forms, "=value" and the next argument.
    {{"-cli", "--json"}, "cli=1 json=1 port=[] operation=[] rest=[]"},
    {{"-port", "/dev/ttyUSB0"}, "cli=0 json=0 port=[/dev/ttyUSB0] operation=[] rest=[]"},
    {{"--port=/dev/ttyUSB0"}, "cli=0 json=0 port=[/dev/ttyUSB0] operation=[] rest=[]"},
    {{"-operation=erase", "--port", "x"}, "cli=0 json=0 port=[x] operation=[erase] rest=[]"},
    {{"--port="}, "cli=0 json=0 port=[] operation=[] rest=[]"},
    {{"--port=a=b"}, "cli=0 json=0 port=[a=b] operation=[] rest=[]"},
    {{"--port", ""}, "cli=0 json=0 port=[] operation=[] rest=[]"},
    {{"--operation", " Ports "}, "cli=0 json=0 port=[] operation=[ Ports ] rest=[]"},
    // A text flag takes the next argument even when it looks like a flag.
    {{"--port", "-json"}, "cli=0 json=0 port=[-json] operation=[] rest=[]"},
    {{"--port", "--"}, "cli=0 json=0 port=[--] operation=[] rest=[]"},
    {{"--port", "-"}, "cli=0 json=0 port=[-] operation=[] rest=[]"},
    {{"--port", "--bogus", "--cli"}, "cli=1 json=0 port=[--bogus] operation=[] rest=[]"},
    // Switches take a value only after "=".
    {{"--cli", "false"}, "cli=1 json=0 port=[] operation=[] rest=[false]"},
    {{"--cli=false"}, "cli=0 json=0 port=[] operation=[] rest=[]"},
    {{"-json=1", "-cli=T"}, "cli=1 json=1 port=[] operation=[] rest=[]"},
    // A repeated flag keeps its last value.
    {{"--cli", "--cli=0"}, "cli=0 json=0 port=[] operation=[] rest=[]"},
    {{"--port", "a", "-port=b"}, "cli=0 json=0 port=[b] operation=[] rest=[]"},
    // Where parsing stops.
    {{"--cli", "erase", "--json"}, "cli=1 json=0 port=[] operation=[] rest=[erase|--json]"},
    {{"-", "--cli"}, "cli=0 json=0 port=[] operation=[] rest=[-|--cli]"},
    {{"--json", "--", "--cli"}, "cli=0 json=1 port=[] operation=[] rest=[--cli]"},
    {{"--", "--", "x"}, "cli=0 json=0 port=[] operation=[] rest=[--|x]"},
    {{"", "--cli"}, "cli=0 json=0 port=[] operation=[] rest=[|--cli]"},
    {{"--cli", "ports", "--bogus"}, "cli=1 json=0 port=[] operation=[] rest=[ports|--bogus]"},
    // Help, in every form, also with a value and before later mistakes.
    {{"-h"}, "help"},
    {{"-help"}, "help"},
    {{"--h"}, "help"},
    {{"--help"}, "help"},
    {{"--help=1"}, "help"},
    {{"--cli", "-h", "--bogus"}, "help"},
    {{"-H"}, "error: flag provided but not defined: -H"},
    {{"--bogus", "-h"}, "error: flag provided but not defined: -bogus"},
    // Errors, with their exact lines.
    {{"--bogus"}, "error: flag provided but not defined: -bogus"},
    {{"-bogus=1"}, "error: flag provided but not defined: -bogus"},
    {{"--CLI"}, "error: flag provided but not defined: -CLI"},
    {{"--порт", "x"}, "error: flag provided but not defined: -порт"},
    {{"--port"}, "error: flag needs an argument: -port"},
    {{"--cli", "-operation"}, "error: flag needs an argument: -operation"},
    {{"--json=yes"}, "error: invalid boolean value \"yes\" for -json: parse error"},
    {{"--json="}, "error: invalid boolean value \"\" for -json: parse error"},
    {{"-cli=tRUE"}, "error: invalid boolean value \"tRUE\" for -cli: parse error"},
    {{"--cli=\"1\"\n"}, "error: invalid boolean value \"\\\"1\\\"\\n\" for -cli: parse error"},
    {{"---x"}, "error: bad flag syntax: ---x"},
    {{"---"}, "error: bad flag syntax: ---"},
    {{"-=x"}, "error: bad flag syntax: -=x"},
    {{"--=x"}, "error: bad flag syntax: --=x"},
    {{"--cli", "-=", "--json"}, "error: bad flag syntax: -="},
};

TEST(FlagSetTest, ParseTable) {
  const FlagSet flags = testFlags();
  for (const ParseCase& c : kParseCases) {
    std::string shown;
    for (const std::string& a : c.args)
      shown += "[" + a + "] ";
    // All rows share one test, so a failure needs the arguments in its message to be traced to its
    // row. Brackets keep empty arguments visible there.
    SCOPED_TRACE(shown);
    EXPECT_EQ(describe(flags.parse(c.args)), c.expected);
  }
}

TEST(FlagSetTest, EveryTruthValue) {
  const FlagSet flags = testFlags();
  for (const char* v : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(v);
    // The first argument sets the opposite value, so the result must come from the spelling under
    // test overriding it. This matters most in the false loop below, where an ignored argument
    // would otherwise still read as false.
    const FlagParse p = flags.parse({"--json=0", std::string("--json=") + v});
    ASSERT_EQ(p.outcome, FlagParse::Outcome::kParsed);
    EXPECT_TRUE(p.values.on("json"));
  }
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(v);
    const FlagParse p = flags.parse({"--json", std::string("-json=") + v});
    ASSERT_EQ(p.outcome, FlagParse::Outcome::kParsed);
    EXPECT_FALSE(p.values.on("json"));
  }
  // Near misses: a prefix, stray spaces and mixed case. They must give no value at all, which is
  // distinct from false, so that parse() can report them.
  for (const char* v : {"yes", "no", "on", "off", "2", "tr", "true ", " 1", "fALSE"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(parseTruthValue(v).has_value());
  }
}

TEST(FlagSetTest, UndeclaredNamesReadAsEmpty) {
  // The flag set is a temporary that is gone after this statement, so the parse result has to be
  // readable without it.
  const FlagParse p = testFlags().parse({"--cli"});
  EXPECT_FALSE(p.values.on("nothing"));
  EXPECT_EQ(p.values.text("nothing"), "");
  EXPECT_FALSE(p.values.on("port")); // a text flag is never a switch
}

// Declared names win over the built-in help names, and each help name is taken separately:
// declaring "h" leaves "--help" asking for help.
TEST(FlagSetTest, DeclaredHelpNameIsAnOrdinaryFlag) {
  FlagSet flags;
  flags.define("h", FlagKind::kSwitch, "own meaning");
  const FlagParse p = flags.parse({"-h"});
  ASSERT_EQ(p.outcome, FlagParse::Outcome::kParsed);
  EXPECT_TRUE(p.values.on("h"));
  EXPECT_EQ(flags.parse({"--help"}).outcome, FlagParse::Outcome::kHelp);
}

TEST(FlagSetTest, DefaultsListsFlagsByName) {
  FlagSet flags;
  flags.define("x", FlagKind::kSwitch, "one letter");
  flags.define("port", FlagKind::kText, "first line\nsecond line");
  flags.define("cli", FlagKind::kSwitch, "старт");
  flags.define("y", FlagKind::kText, "text");
  // Sorted by name, not by order of definition. Only a one-letter switch keeps its text on the
  // same line; "y" is one letter too, but its " string" suffix moves the text below. Every line of
  // a multi-line text gets the same indent.
  EXPECT_EQ(flags.defaults(), "  -cli\n    \tстарт\n"
                              "  -port string\n    \tfirst line\n    \tsecond line\n"
                              "  -x\tone letter\n"
                              "  -y string\n    \ttext\n");
}

TEST(FlagSetTest, RedefinitionReplaces) {
  FlagSet flags;
  flags.define("port", FlagKind::kSwitch, "old");
  flags.define("port", FlagKind::kText, "new");
  ASSERT_EQ(flags.flags().size(), 1u);
  // Proves that the kind was replaced along with the text: as a switch, "port" would have left "x"
  // among the remaining arguments.
  EXPECT_EQ(flags.parse({"--port", "x"}).values.text("port"), "x");
  EXPECT_EQ(flags.defaults(), "  -port string\n    \tnew\n");
}

} // namespace
} // namespace ordelt
