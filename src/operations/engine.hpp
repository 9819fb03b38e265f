#pragma once
// operationEngine runs one device operation at a time under an overall limit and reports every
// phase and line through two callbacks. Its methods are spread over one file per concern:
// engine.cpp (execute and the kinds), esptool_runner.cpp, transfer_rate.cpp, probe.cpp,
// session_records.cpp.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/time_stamp.hpp"
#include "operations/embedded_resources.hpp"
#include "operations/log_appender.hpp"
#include "operations/manifest.hpp"
#include "operations/port_opener.hpp"
#include "operations/transfer_rate.hpp"
#include "operations/types.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordelt {

// Receives every line the engine reports. Must be safe to call from any thread.
using EmitFn =
    std::function<void(const std::string& level, const std::string& message, int step, int total)>;
// Receives every phase. Must be safe to call from any thread.
using StateFn = std::function<void(const OperationState&)>;
using LineFn = std::function<void(const std::string& line)>;

struct CommandOutput {
  std::string output; // every line read, each followed by "\n"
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

struct OperationDirs {
  std::string operationDir;
  std::string sessionDir;
  Status error;
};

struct ExecuteOutcome {
  OperationResult result;
  Status error;
};

class operationEngine {
 public:
  // Engine with the manifest of `bundle` (the compiled-in resources unless a test passes its
  // own). Fails with the manifest's error.
  static Result<std::unique_ptr<operationEngine>> create(EmitFn emit, const ResourceBundle& bundle);

  // --- members, as the operation steps use them ---
  FirmwareManifest manifest;
  commandRunner run;
  EmitFn emit;
  StateFn state;
  NowFn now;
  std::string root; // session root override; empty means the user configuration directory
  std::string tool; // fixed esptool path; empty means resolve
  HttpClient client{std::chrono::seconds(60)}; // firmware downloads; limit covers the body
  std::chrono::nanoseconds timeout{std::chrono::minutes(15)};
  std::chrono::nanoseconds verifyTime{std::chrono::minutes(5)};
  ResourceBundle resources;
  PortOpener portOpener = defaultPortOpener; // the device log capture opens ports through it
  std::chrono::nanoseconds diagnoseCaptureTime{std::chrono::seconds(20)};
  std::chrono::nanoseconds startupCaptureTime{std::chrono::seconds(25)};

  // --- engine.cpp ---
  // Blocks until the operation has ended; derives its own token with the overall limit.
  ExecuteOutcome execute(const CancelToken& token, const OperationRequest& request);
  ExecuteOutcome executeOperation(const CancelToken& token, const OperationRequest& request);
  void phase(const std::string& name, const std::string& message, bool cancelable);
  void event(const std::string& level, const std::string& message, int step, int total);
  // Takes the running flag; "другая операция уже выполняется" when it is already taken.
  Status acquireRunning();
  void releaseRunning();

  // --- esptool_runner.cpp ---
  Result<std::string> resourceRoot();
  Result<std::string> resolveTool(bool dryRun, const std::string& resourceRootPath);
  CommandOutput invoke(const CancelToken& token, const std::string& toolPath,
                       const std::vector<std::string>& args, bool dryRun);
  // `environment` goes to the child only (the chip probe and everything else give none).
  CommandOutput invokeWithOutput(const CancelToken& token, const std::string& toolPath,
                                 const std::vector<std::string>& args, bool dryRun,
                                 const LineFn& onLine, const EnvironmentEntries& environment = {});
  Status selfTest(const CancelToken& token);

  // --- transfer_rate.cpp ---
  // invokeWithOutput at `rate`. A command that fails at a faster rate with one of esptool's
  // link-failure messages runs once more, whole, at 115200 after a warning line, and `rate`
  // stays at 115200 for the rest of the operation. Never repeats a command whose token ended,
  // one at the user's own rate, or one that failed for another reason.
  CommandOutput invokeTransfer(const CancelToken& token, const std::string& toolPath,
                               const std::vector<std::string>& args, bool dryRun,
                               TransferRate& rate, const LineFn& onLine);

  // --- probe.cpp ---
  Result<FirmwareTarget> probe(const CancelToken& token, const std::string& toolPath,
                               const std::string& port, bool dryRun);

  // --- session_records.cpp ---
  Result<std::string> ensureSessionDir();
  OperationDirs newOperationDir(const std::string& kind);
  // Never fails: a line that cannot be written is dropped.
  void logExternal(const std::string& source, const std::string& text);
  // Makes `path` the current operation log ("" for none). While one is current, session.log
  // and operation.log stay open between messages; clearing it (or setting another) closes them.
  void setOperationLog(const std::string& path);
  // Whether the engine holds log files open right now (for tests).
  bool holdsLogFiles();
  void writeOperationMetadata(WallClock::time_point startedAt, bool success, const Status& error,
                              const OperationResult& result);
  // The text writeOperationMetadata writes as operation.json, finished now.
  std::string operationMetadata(WallClock::time_point startedAt, bool success, const Status& error,
                                const OperationResult& result);
  std::string currentSessionDir();

  // --- capture.cpp ---
  // Records the device's output for `duration` into a new file at `capturePath` (which must
  // not exist yet), following the port through losses; lines and the capture's own status
  // messages go to `onLine` on the calling thread. Bytes the file cannot take end the capture
  // at once with the write's error ("write <capturePath>: No space left on device"); what the
  // file holds by then stays.
  Status captureSerial(const CancelToken& token, const std::string& port,
                       std::chrono::nanoseconds duration, bool reset,
                       const std::string& capturePath, const LineFn& onLine);

  // --- diagnostics.cpp ---
  Status diagnose(const CancelToken& token, const std::string& toolPath,
                  const std::string& operationDir, const OperationRequest& request,
                  const FirmwareTarget& target);
  ExecuteOutcome startupCheck(const CancelToken& token, const OperationRequest& request,
                              const OperationResult& soFar);

  // --- firmware_download.cpp ---
  Result<FirmwareTarget> downloadTargetFirmware(const CancelToken& token,
                                                const std::string& firmwareFolder,
                                                const FirmwareTarget& target);
  Status verifyTargetFilesContext(const CancelToken& token, const FirmwareTarget& target);

  // --- support_archive.cpp ---
  // Packs the session directory into a ZIP beside it, as an operation of kind "support". Takes
  // the running flag; no phases and no overall limit.
  ExecuteOutcome createSupportArchive(const CancelToken& token);
  // The archive's path; holds the log lock for the whole packing. `replaced` as in zipDirectory.
  Result<std::string> archiveSession(const CancelToken& token,
                                     const std::map<std::string, std::string>& replaced = {});

  // --- readback.cpp ---
  // Reads every image's region back and compares size and SHA-256 with what was written,
  // under its own limit `verifyTime` inside the operation's. Reads at `rate` (invokeTransfer),
  // which a link failure may lower to 115200.
  Status verifyReadback(const CancelToken& token, const std::string& toolPath,
                        const std::string& operationDir, const OperationRequest& request,
                        const FirmwareTarget& target, TransferRate& rate);

 private:
  std::mutex mu_; // guards running_
  bool running_ = false;
  std::mutex sessionMu_; // held for the whole of ensureSessionDir
  std::string sessionDir_;
  std::mutex logMu_;     // held for all lines of one message and for the whole support-archive
                         // packing; guards logFiles_
  LogAppender logFiles_; // the current operation log, and both log files while it is current
};

// Engine with the compiled-in resources.
Result<std::unique_ptr<operationEngine>> newOperationEngine(EmitFn emit);

// --- esptool_runner.cpp ---
struct RunOptions {
  // After the token ends the process group is killed at once; a child still alive this long
  // afterwards is killed directly and reading stops.
  std::chrono::nanoseconds killGrace{std::chrono::seconds(5)};
  // Added to (or replacing in) the program's own environment: esptool then prints plain
  // lines, one per progress update, instead of colours and in-place redraws.
  std::vector<std::pair<std::string, std::string>> environment{{"TERM", "dumb"}, {"NO_COLOR", "1"}};
  // False keeps CommandOutput::output empty (the lines still reach the callback).
  bool collectOutput = true;
};
// The default commandRunner: a child in its own process group, stdout and stderr on one pipe,
// the whole group ended when the token ends, a direct kill 5 seconds later. `environment` comes
// on top of RunOptions' own entries.
CommandOutput runCommand(const CancelToken& token, const std::string& program,
                         const std::vector<std::string>& args,
                         const EnvironmentEntries& environment, const LineFn& onLine);
// runCommand with its limits and environment chosen by the caller (tests shorten the grace).
CommandOutput runCommandWithOptions(const CancelToken& token, const std::string& program,
                                    const std::vector<std::string>& args, const LineFn& onLine,
                                    const RunOptions& options);
// Whole percentage of the first progress figure in the line.
std::pair<int, bool> readProgressPercent(std::string_view line);

// --- probe.cpp ---
std::vector<std::string> chipIDArguments(std::string_view port);
std::vector<std::string> flashIDArguments(std::string_view port);
bool flashSizeMatches(std::string_view output, std::string_view flashSize);
// The manifest chip that the probe's esptool output names, in any letter case: "esp32s3" when
// it mentions ESP32-S3, otherwise "esp32" when it mentions ESP32, otherwise "".
std::string_view probedChip(std::string_view output);

// --- readback.cpp ---
// The read_flash command line for one region.
std::vector<std::string> readArguments(std::string_view chip, std::string_view port,
                                       std::string_view offset, std::string_view length,
                                       std::string_view file);
// "0x" and the size in upper-case hexadecimal; a placeholder while the size is not known.
std::string readbackLengthArgument(std::int64_t size);

// --- support_archive.cpp ---
// `directory`.zip, or the first free `directory`-NNN.zip up to 999; a name is free when neither
// it nor its ".partial" temporary file exists.
Result<std::string> uniqueArchivePath(const std::string& directory);
// Every file under `directory` into a new archive (Deflate, names relative with "/", no times,
// no attributes). The archive is built as its path + ".partial" and renamed into place once
// complete and on disk, so the archive's name never holds a partial archive; a failed build
// leaves no file (a process killed while packing leaves only the ".partial" one). A file named
// in `replaced` (relative name as in the archive) is packed with the given content instead of
// what is on disk.
Result<std::string> zipDirectory(const CancelToken& token, const std::string& directory,
                                 const std::map<std::string, std::string>& replaced = {});

// --- session_records.cpp ---
Result<std::string> createUniqueDirectory(const std::string& parent, const std::string& name);
// Appends `text` to `path` (created with mode 0600) in one write, opening and closing the file.
// Never fails: text that cannot be written whole is dropped whole, so the file never ends in
// part of it. One writer at a time.
void appendPrivateLog(const std::string& path, std::string_view text);

// --- analysis.cpp ---
std::string analyzeOperationError(const Status& error);
std::string formatDurationRU(std::chrono::nanoseconds d);

} // namespace ordelt
