#pragma once
// Command-line mode: one request per run (the version, the self-test, the port list, a device
// operation or the support archive), results on `out`, messages and the usage text on `err`.

#include "app/ports.hpp"
#include "cli/flags.hpp"
#include "core/cancel_token.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace ordelt {

struct EngineOptions;

// Exit codes of runCLI.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // self-test, port list, engine or operation failed
inline constexpr int kExitUsage = 2;  // bad arguments, help, no --cli, no operation, no port

// The entry's mode choice: true when any argument after the program path (args[0]) is exactly
// "--cli", "--help", "-h", "--version" or "--self-test". Case-sensitive; "-cli" or
// "--cli=true" do not count. False for an empty list or the program path alone.
bool wantsCommandLine(const std::vector<std::string>& args);

// The flags of the command line, in declaration order.
FlagSet cliFlags();

// The whole usage text, every line ending in a line break.
std::string cliUsage();

// The port list of the "ports" operation as it goes to standard output: one JSON array on one
// line, or one tab-separated line per port ("Последовательные порты не найдены" for none).
void writePortList(const std::vector<PortInfo>& ports, bool json, std::ostream& out);

// Runs one command-line request and returns the process's exit code. `args` holds the program
// path first (an empty list is taken as the program path alone). Progress lines reach `out` as
// they are reported and `out` is flushed after each. Runs on the calling thread; `token` bounds
// the engine's work together with the engine's own limits.
int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

// Called with the engine's options before the engine is made; tests shorten its limits and
// watch its lines through it.
using EngineAdjust = std::function<void(EngineOptions&)>;
int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, const EngineAdjust& adjust);

// Whether runCLI answers SIGINT, SIGTERM and SIGHUP itself. With kAnswer the caller must have
// called catchStopSignals. A device operation is then cancelled as
// the page's stop button cancels it: only in a phase that allows it (probe, download,
// verify, ...); in the others (erase, write, finish) the request is refused on `err` and the
// operation goes on, however many signals come; after the operation they are ignored. Any other
// request (the self-test, the port list, the support archive) ends as the signal would end it,
// the support archive once its packing has been ended and its temporary file removed.
enum class StopSignals { kLeave, kAnswer };
int runCLI(const CancelToken& token, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err, const EngineAdjust& adjust, StopSignals signals);

} // namespace ordelt
