#pragma once
// The command line's flag parser.
//
// Syntax: a flag is written with one or two dashes ("-port", "--port"). A text flag takes its
// value attached after "=" or as the next argument, even when that argument begins with a dash.
// A switch is set by its name alone and takes a value only after "=": one of 1, t, T, true,
// TRUE, True, 0, f, F, false, FALSE, False. Parsing stops at the first argument that does not
// begin with a dash, at a lone "-", or after "--" (which is consumed). A flag given twice keeps
// its last value. "-h", "-help", "--h" and "--help" (with or without "=value") ask for help
// unless a flag of that name is declared.
//
// The parser never writes anything itself: it returns the single error line (without a line
// break) and the caller decides where it and the usage text go. Plain value type, no globals;
// safe to use from any one thread at a time.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {

enum class FlagKind {
  kSwitch, // boolean, false until given
  kText,   // text, empty until given
};

struct FlagSpec {
  std::string name;
  FlagKind kind;
  std::string help;
};

// Values of every declared flag after a parse.
class FlagValues {
 public:
  // False for an undeclared name or an unset switch.
  bool on(std::string_view name) const;
  // Empty for an undeclared name or an unset text flag.
  const std::string& text(std::string_view name) const;

 private:
  friend class FlagSet;
  std::map<std::string, bool, std::less<>> switches_;
  std::map<std::string, std::string, std::less<>> texts_;
};

struct FlagParse {
  enum class Outcome {
    kParsed, // values and rest are filled
    kHelp,   // help was asked for; print the usage text alone
    kFailed, // errorLine says why; print it, then the usage text
  };
  Outcome outcome = Outcome::kParsed;
  std::string errorLine; // without a line break
  FlagValues values;
  std::vector<std::string> rest; // the arguments after the point where parsing stopped
};

class FlagSet {
 public:
  // Declares a flag. Names are unique, non-empty, and neither begin with "-" nor contain "=";
  // a repeated declaration replaces the earlier one.
  void define(std::string name, FlagKind kind, std::string help);

  const std::vector<FlagSpec>& flags() const { return flags_; }

  // Parses `args` (the program path already removed). Never throws.
  FlagParse parse(const std::vector<std::string>& args) const;

  // One entry per flag in byte order of the names: "  -name" (plus " string" for a text flag),
  // then "\n    \t" (or a tab alone after a one-letter switch), the help text with every line
  // break followed by "    \t", and a line break.
  std::string defaults() const;

 private:
  const FlagSpec* find(std::string_view name) const;
  std::vector<FlagSpec> flags_;
};

// The truth value a switch accepts after "="; none when `text` is not one of them.
std::optional<bool> parseTruthValue(std::string_view text);

} // namespace ordelt
