#pragma once
// operationEngine runs one device operation at a time under an overall limit and reports every
// phase and line through two callbacks. Its methods are spread over one file per concern:
// engine.cpp (execute and the kinds), esptool_runner.cpp, slower_rate_retry.cpp, probe.cpp,
// capture.cpp, diagnostics.cpp, readback.cpp, support_archive.cpp.

#include "archive/zip_directory.hpp"
#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/command_runner.hpp"
#include "device/embedded_resources.hpp"
#include "device/esptool_commands.hpp"
#include "device/port_opener.hpp"
#include "device/transfer_rate.hpp"
#include "operations/manifest.hpp"
#include "operations/types.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "records/session_records.hpp"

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

// Receives every phase. Must be safe to call from any thread.
using StateFn = std::function<void(const OperationState&)>;

struct ExecuteOutcome {
  OperationResult result;
  Status error;
};

// How an engine is set up. The defaults are the program's; tests shorten the limits and put
// stand-ins in place of esptool, the clock and the ports.
struct EngineOptions {
  // Receives every line the engine reports; may be empty.
  EmitFn emit;
  // The compiled-in files: the manifest and esptool's resources.
  ResourceBundle resources = bundledResources();
  // Taken instead of the manifest in `resources` when set; create then reads none.
  std::optional<FirmwareManifest> manifest;
  // Where the sessions go; empty means the user configuration directory.
  std::string sessionRoot;
  // A fixed esptool; empty means the one the resources and the system provide, per operation.
  std::string esptoolPath;
  commandRunner run = runCommand;
  NowFn now = [] { return WallClock::now(); };
  // The whole operation's limit (zero or less means the built-in 15 minutes), and the
  // read-back's own inside it (likewise, 5 minutes).
  std::chrono::nanoseconds operationLimit{std::chrono::minutes(15)};
  std::chrono::nanoseconds verifyLimit{std::chrono::minutes(5)};
  // Each firmware download, its body included.
  std::chrono::milliseconds downloadLimit{std::chrono::seconds(60)};
  // How the device log capture opens a port.
  PortOpener openPort = defaultPortOpener;
  std::chrono::nanoseconds diagnoseCaptureTime{std::chrono::seconds(20)};
  std::chrono::nanoseconds startupCaptureTime{std::chrono::seconds(25)};
};

class operationEngine {
 public:
  // Engine with the manifest of `options` (the one in its resources unless it brings its own).
  // Fails with the manifest's error.
  static Result<std::unique_ptr<operationEngine>> create(EngineOptions options);
  // An engine with `options.manifest`, or none, for tests of single steps.
  explicit operationEngine(EngineOptions options = {});

  // Receives every phase from now on; set it before the first operation.
  void followPhases(StateFn state);
  const FirmwareManifest& manifest() const { return manifest_; }
  // The time of the records, from the options' clock.
  WallClock::time_point now() const { return options_.now ? options_.now() : WallClock::now(); }
  // The session's records: its directories, both logs, operation.json and the current operation
  // log, which the monitor and the support archive take through it as the operations do.
  SessionRecords& records() { return records_; }

  // --- engine.cpp ---
  // Blocks until the operation has ended; derives its own token with the overall limit.
  ExecuteOutcome execute(const CancelToken& token, const OperationRequest& request);
  // The operation itself; `log` keeps its operation.log current until execute has written
  // operation.json and the closing phase.
  ExecuteOutcome executeOperation(const CancelToken& token, const OperationRequest& request,
                                  CurrentOperationLog& log);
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

  // --- slower_rate_retry.cpp ---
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

  // --- support_archive.cpp ---
  // Packs the session directory into a ZIP beside it, as an operation of kind "support". Takes
  // the running flag; no phases and no overall limit.
  ExecuteOutcome createSupportArchive(const CancelToken& token);

  // --- readback.cpp ---
  // Reads every image's region back and compares size and SHA-256 with what was written,
  // under its own limit `verifyTime` inside the operation's. Reads at `rate` (invokeTransfer),
  // which a link failure may lower to 115200.
  Status verifyReadback(const CancelToken& token, const std::string& toolPath,
                        const std::string& operationDir, const OperationRequest& request,
                        const FirmwareTarget& target, TransferRate& rate);

 private:
  EngineOptions options_;
  FirmwareManifest manifest_;
  StateFn state_;
  HttpClient downloads_; // firmware downloads
  std::mutex mu_;        // guards running_
  bool running_ = false;
  SessionRecords records_;
};

// Engine with the compiled-in resources and the program's defaults.
Result<std::unique_ptr<operationEngine>> newOperationEngine(EmitFn emit);

} // namespace ordelt
