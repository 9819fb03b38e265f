#pragma once
// operationEngine runs one device operation at a time under an overall limit and reports every
// phase and line through two callbacks. The device steps themselves are functions of device/
// that get a DeviceOperation the engine builds per operation; the support archive is an
// operation of archive/ that the engine runs in the same operation slot.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "device/command_runner.hpp"
#include "device/device_operation.hpp"
#include "device/embedded_resources.hpp"
#include "device/esptool_commands.hpp"
#include "device/port_opener.hpp"
#include "device/transfer_rate.hpp"
#include "engine/manifest.hpp"
#include "engine/operation_guard.hpp"
#include "engine/types.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "records/recorded_operation.hpp"
#include "records/session_records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The bytes of esptool's lines one operation logs and reports; past them one warning says
  // the rest is left out (the steps still read every line). No real run comes near.
  std::uint64_t toolLogLimit = std::uint64_t{16} * 1024 * 1024;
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
  // The session's records: its directories, both logs, operation.json and the current operation
  // log, which the monitor and the support archive take through it as the operations do.
  SessionRecords& records() { return records_; }

  // The one operation slot, for callers that take it before their own preparations and for
  // their stop requests. The engine follows its own phases in it.
  OperationGuard& guard() { return guard_; }

  // Blocks until the operation has ended; derives its own token with the overall limit. Takes
  // the slot (cancelable through guard()) and fails at once with "другая операция уже
  // выполняется", writing nothing, when it is taken.
  ExecuteOutcome execute(const CancelToken& token, const OperationRequest& request);
  // The same in a slot the caller took from guard() and frees afterwards.
  ExecuteOutcome execute(const OperationGuard::Slot& slot, const CancelToken& token,
                         const OperationRequest& request);
  // The operation itself, started at `startedAt`; once its request holds, `recorded` keeps its
  // folder and operation.log until execute has written operation.json and the closing phase.
  ExecuteOutcome executeOperation(const CancelToken& token, const OperationRequest& request,
                                  WallClock::time_point startedAt,
                                  std::optional<RecordedOperation>& recorded);
  void phase(const std::string& name, const std::string& message, bool cancelable);
  void event(const std::string& level, const std::string& message, int step, int total);

  // Resource root, esptool, manifest and the self-test's commands, in this order; the first
  // failure is returned.
  Status selfTest(const CancelToken& token);
  // The context of one device step: esptool at `toolPath` through the options' runner, every
  // line through event(), the options' device settings and clock, the manifest's version.
  DeviceOperation deviceOperation(const std::string& toolPath, bool dryRun, const std::string& port,
                                  const std::string& operationDir);
  // The startup check as a phase of its own ("startup"): the result so far, made a success with
  // the check's summary, or left as it was beside the check's error. Runs no esptool command.
  ExecuteOutcome startupCheck(const CancelToken& token, const OperationRequest& request,
                              const OperationResult& soFar);

  // The support archive (archive/support_archive.hpp) in the operation slot, which it takes.
  ExecuteOutcome createSupportArchive(const CancelToken& token);

 private:
  // event() as the callback the steps report through.
  EmitFn eventSink();
  // Whether one more line of esptool's fits in the operation's share of the logs; the first
  // that does not is replaced by the warning.
  bool admitToolLine(const std::string& line);

  EngineOptions options_;
  FirmwareManifest manifest_;
  StateFn state_;
  HttpClient downloads_; // firmware downloads
  OperationGuard guard_;
  SessionRecords records_;
  std::atomic<std::uint64_t> toolLogBytes_{0}; // esptool's bytes the current operation logged
  std::atomic<bool> toolLogCut_{false};
};

// Engine with the compiled-in resources and the program's defaults.
Result<std::unique_ptr<operationEngine>> newOperationEngine(EmitFn emit);

} // namespace ordelt
