/*
 * Turns an argument list into flag values by checking it against a table of declared flags. Flags
 * have to be declared before parsing, because the parser fills in a default for each one and then
 * overwrites it as arguments name it. One index moves through the arguments, and wherever it
 * stops, the remainder is handed back as is. A help request or an error ends the parse early
 * through the outcome field. The same table yields the sorted help text.
 */
#include "cli/flags.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace ordelt {

namespace {

// Gives lookups of undeclared names something to refer to, since the accessor returns a reference
// that must outlive the call.
const std::string kEmpty;

} // namespace

bool FlagValues::on(std::string_view name) const {
  const auto it = switches_.find(name);
  return it != switches_.end() && it->second;
}

const std::string& FlagValues::text(std::string_view name) const {
  const auto it = texts_.find(name);
  return it != texts_.end() ? it->second : kEmpty;
}

std::optional<bool> parseTruthValue(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

void FlagSet::define(std::string name, FlagKind kind, std::string help) {
  // A repeated declaration is overwritten in place, so the flag keeps its original position in
  // declaration order.
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const FlagSpec& f) { return f.name == name; });
  if (it != flags_.end()) {
    *it = FlagSpec{std::move(name), kind, std::move(help)};
    return;
  }
  flags_.push_back(FlagSpec{std::move(name), kind, std::move(help)});
}

const FlagSpec* FlagSet::find(std::string_view name) const {
  for (const FlagSpec& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagParse FlagSet::parse(const std::vector<std::string>& args) const {
  FlagParse result;
  for (const FlagSpec& f : flags_) {
    if (f.kind == FlagKind::kSwitch) {
      result.values.switches_[f.name] = false;
    } else {
      result.values.texts_[f.name] = std::string();
    }
  }
  // Values read before the error stay in the returned result, so callers must check the outcome
  // first.
  auto failed = [&result](std::string line) {
    result.outcome = FlagParse::Outcome::kFailed;
    result.errorLine = std::move(line);
    return result;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break; // a non-flag or a lone "-" ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) { // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + arg);
    }
    // From here the index points at the argument after the flag, which a text flag may take as its
    // value.
    ++i;

    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "--port=a=b" gives "port" and "a=b". "--port=" counts as an
    // attached empty value, so the next argument is not consumed.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const FlagSpec* flagDef = find(name);
    if (flagDef == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = FlagParse::Outcome::kHelp;
        return result;
      }
      return failed("flag provided but not defined: -" + name);
    }

    // A switch never takes the next argument: "--json false" turns json on, then parsing stops at
    // "false", which lands in the rest.
    if (flagDef->kind == FlagKind::kSwitch) {
      bool on = true;
      if (hasValue) {
        const auto parsed = parseTruthValue(value);
        if (!parsed) {
          return failed("invalid boolean value " + quote(value) + " for -" + name +
                        ": parse error");
        }
        on = *parsed;
      }
      result.values.switches_[name] = on;
      continue;
    }

    if (!hasValue) {
      if (i >= args.size()) return failed("flag needs an argument: -" + name);
      value = args[i]; // taken even when it begins with a dash
      ++i;
    }
    result.values.texts_[name] = std::move(value);
  }

  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::defaults() const {
  std::vector<const FlagSpec*> sorted;
  sorted.reserve(flags_.size());
  for (const FlagSpec& f : flags_)
    sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });

  std::string out;
  for (const FlagSpec* f : sorted) {
    // For a one-letter switch this is exactly four characters, which the size test below relies
    // on.
    std::string entry = "  -" + f->name;
    if (f->kind == FlagKind::kText) entry += " string";
    // A one-letter switch fits its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : f->help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

} // namespace ordelt
