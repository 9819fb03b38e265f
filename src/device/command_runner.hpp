#pragma once
// One external program run as a hidden child whose output arrives line by line. Every flash
// access goes through it; tests put a scripted stand-in in its place.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordelt {

struct CommandOutput {
  // The lines read, each followed by "\n": all of them, or the last ones when the command
  // printed more than RunOptions::keptOutputBytes.
  std::string output;
  Status error;
  // The child's exit status when it ended by itself; none when it could not start, was ended
  // by a signal, or the runner does not say.
  std::optional<int> exitCode = std::nullopt;
};

// Runs one external program with `environment` added to the program's own environment (an
// entry replaces one of the same name), streaming its output lines to `onLine` on the calling
// thread.
using commandRunner = std::function<CommandOutput(
    const CancelToken& token, const std::string& program, const std::vector<std::string>& args,
    const EnvironmentEntries& environment, const LineFn& onLine)>;

// What every external command gets on top of the program's environment. esptool then prints
// plain lines, one per progress update, instead of colours and in-place redraws. And as the
// Python program it is: its text is UTF-8 (on Windows a pipe otherwise gets the ANSI code page,
// cp1251 on a Russian system, and a character outside it fails the command), and its output
// unbuffered (progress in time, not in bursts). A Python variable the user set is left as it is.
EnvironmentEntries toolEnvironment();

struct RunOptions {
  // After the token ends the process group is killed at once; a child still alive this long
  // afterwards is killed directly and reading stops.
  std::chrono::nanoseconds killGrace{std::chrono::seconds(5)};
  // Added to (or replacing in) the program's own environment: toolEnvironment().
  EnvironmentEntries environment = toolEnvironment();
  // False keeps CommandOutput::output empty (the lines still reach the callback).
  bool collectOutput = true;
  // CommandOutput::output keeps whole lines, the last of them, of at least this many bytes and
  // at most twice as many: what is read afterwards is how a command ended.
  std::size_t keptOutputBytes = 1024 * 1024;
  // A command that prints more than this has failed ("output longer than 64 MiB"). What it
  // prints afterwards is read and thrown away, and the child is left to finish as it would
  // after an over-long line, since it may be writing flash; no real esptool run comes near.
  std::uint64_t outputLimit = std::uint64_t{64} * 1024 * 1024;
  // Once the child has exited, output its helpers still hold open is read this long; then they
  // are ended, and reading stops at the latest as long again afterwards.
  std::chrono::nanoseconds afterExitGrace{std::chrono::seconds(2)};
};
// The default commandRunner: a child in its own process group, stdout and stderr on one pipe,
// the whole group ended when the token ends, a direct kill 5 seconds later, and RunOptions'
// other limits. `environment` comes on top of RunOptions' own entries.
CommandOutput runCommand(const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine);
// runCommand with its limits and environment chosen by the caller (tests shorten the grace).
CommandOutput runCommandWithOptions(const CancelToken& token, const std::string& program,
                                    const std::vector<std::string>& args, const LineFn& onLine,
                                    const RunOptions& options);
// Whole percentage of the first progress figure in the line.
std::pair<int, bool> readProgressPercent(std::string_view line);

} // namespace ordelt
