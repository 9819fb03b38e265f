// The command line's flag parser with the program's own flags, on an argument list made from
// the input cut at NUL bytes (as the kernel hands arguments over), plus the mode choice and the
// port name's normalisation that act on the same arguments. Checked: parsing stops only where
// the syntax says; every value came from the arguments and survives being written back as
// "--name=value"; refusals use the parser's own lines.
#include "cli/cli.hpp"
#include "cli/flags.hpp"
#include "device/esptool_commands.hpp"
#include "engine/manifest.hpp"
#include "fuzz_support.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordelt {
namespace {

// Cuts at each NUL and keeps empty pieces, so the list always has at least one entry: empty input
// gives one empty argument, and "a", NUL gives "a" and "". No argument can hold a NUL itself.
std::vector<std::string> splitAtNul(std::string_view input) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

// A lone "-" is an ordinary argument here, while "--" counts as a flag.
bool looksLikeFlag(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-';
}

// A value may be a whole argument or what follows the first "=" of a flag-like one: "--x=a=b"
// accounts for "a=b", not for "b". Empty values pass at once, which covers text flags that no
// argument set.
bool cameFromArguments(const std::string& value, const std::vector<std::string>& args) {
  if (value.empty()) return true;
  for (const std::string& arg : args) {
    if (arg == value) return true;
    const std::size_t eq = arg.find('=');
    if (looksLikeFlag(arg) && eq != std::string::npos &&
        arg.compare(eq + 1, std::string::npos, value) == 0) {
      return true;
    }
  }
  return false;
}

void checkParsed(const FlagSet& flags, const std::vector<std::string>& args,
                 const FlagParse& parsed) {
  require(parsed.rest.size() <= args.size(), "more left over than given");
  // Index of the first argument the parser left alone: 5 given and 2 left over make it 3. The size
  // check above keeps this unsigned subtraction from wrapping.
  const std::size_t stop = args.size() - parsed.rest.size();
  for (std::size_t i = 0; i < parsed.rest.size(); ++i) {
    require(parsed.rest[i] == args[stop + i], "what is left over is not the arguments' end");
  }
  // Only a "--" just before it may leave a flag-like argument unparsed: "--", "-x" leaves "-x"
  // with stop at 1. Testing stop > 0 first keeps args[stop - 1] in range.
  if (!parsed.rest.empty() && looksLikeFlag(parsed.rest.front())) {
    require(stop > 0 && args[stop - 1] == "--", "parsing stopped before a flag without \"--\"",
            parsed.rest.front());
  }

  // Every defined flag is written, given or not, with its value in the same argument, so an empty
  // value or one starting with "-" stays attached to its name.
  std::vector<std::string> written;
  for (const FlagSpec& flag : flags.flags()) {
    if (flag.kind == FlagKind::kText) {
      const std::string& value = parsed.values.text(flag.name);
      require(cameFromArguments(value, args), "a value that no argument holds", value);
      written.push_back("--" + flag.name + "=" + value);
    } else {
      written.push_back("--" + flag.name + "=" + (parsed.values.on(flag.name) ? "true" : "false"));
    }
  }
  const FlagParse again = flags.parse(written);
  require(again.outcome == FlagParse::Outcome::kParsed && again.rest.empty(),
          "values written back do not parse");
  for (const FlagSpec& flag : flags.flags()) {
    require(again.values.text(flag.name) == parsed.values.text(flag.name) &&
                again.values.on(flag.name) == parsed.values.on(flag.name),
            "a value changed when written back", flag.name);
  }
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  const std::vector<std::string> args =
      splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  // Built on the first input and reused for all later ones.
  static const FlagSet flags = cliFlags();
  const FlagParse parsed = flags.parse(args);
  switch (parsed.outcome) {
  case FlagParse::Outcome::kParsed:
    checkParsed(flags, args, parsed);
    break;
  case FlagParse::Outcome::kFailed:
    // Only the start of the line is compared, as the rest can quote the arguments.
    require(parsed.errorLine.starts_with("bad flag syntax: ") ||
                parsed.errorLine.starts_with("flag provided but not defined: -") ||
                parsed.errorLine.starts_with("flag needs an argument: -") ||
                parsed.errorLine.starts_with("invalid boolean value "),
            "an undocumented error line", parsed.errorLine);
    break;
  case FlagParse::Outcome::kHelp:
    break;
  }

  std::vector<std::string> withProgram = {"ordelt-tool"};
  withProgram.insert(withProgram.end(), args.begin(), args.end());
  (void)wantsCommandLine(withProgram);
  // Every argument is tried as a port name, not just a port flag's value. The results are dropped,
  // so only a crash or a sanitizer report can fail these calls.
  for (const std::string& arg : args) {
    (void)normalizePortForOS("windows", arg);
    (void)normalizePortForOS("linux", arg);
  }
  return 0;
}
