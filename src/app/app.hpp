#pragma once
// App is the one object the window binds to its page: its public methods are everything the
// page can ask, its events everything the program tells the page on its own.
//
// Threads: the shell may call any public method from any thread, concurrently. RunOperation,
// CheckForUpdate and DownloadUpdate block their caller until done; progress flows through
// events meanwhile.

#include "app/monitor.hpp"
#include "app/ports.hpp"
#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/task_set.hpp"
#include "device/port_opener.hpp"
#include "downloads/update.hpp"
#include "engine/engine.hpp"
#include "platform/http_client.hpp"
#include "platform/reveal.hpp"
#include "platform/serial.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordelt {

// What the window shell offers the application object once it is up. Every member may be
// called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  virtual void emitEvent(const std::string& name, const JsonValue& payload) = 0;
  virtual void logInfo(const std::string& line) = 0;
  virtual void logError(const std::string& line) = 0;
};

// The archive built for the developer, as the page receives it.
struct SupportArchive {
  std::string path;
  std::string sessionDir;
  bool opened = false;
  std::string openError; // omitted from JSON when empty
};
JsonObject toJson(const SupportArchive& archive);

using RevealFn = std::function<Status(const std::string& path)>;

// RevealArchive's one refusal, for a path that is missing, elsewhere, or not such an archive.
inline constexpr const char* kNotASessionArchive =
    "указанный путь не является ZIP-архивом из каталога диагностики";
// Whether `path` names an existing regular ".zip" file (letter case aside) below `root`,
// reached from it without "." or ".." and through no symbolic link.
bool isArchiveUnderRoot(const std::string& root, const std::string& path);

using EngineFactory = std::function<Result<std::unique_ptr<operationEngine>>(EmitFn)>;

// A device operation's hold on the engine's slot, from the "prepare" state to endOperation.
struct OperationSlot {
  CancelToken token;
  CancelFn cancel; // the token's, which the slot's cancel request calls
  OperationGuard::Slot held;
};

class App {
 public:
  // Never fails: an engine that cannot be built leaves `engine` empty and the methods that need
  // it answer "ресурсы Ordelt Tool не загружены".
  static std::unique_ptr<App> NewApp(const EngineFactory& makeEngine = newOperationEngine);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Lifecycle hooks of the window shell, each called once. shutdown stops the running
  // operation as requestStop does and closes the monitor without telling the page.
  void startup(std::shared_ptr<ShellContext> context);
  void shutdown();
  // A request to end the program (a stop signal, the page or window going away): the running
  // operation is cancelled where it may be; an erase or write runs to its end and the request
  // cancels what follows it (OperationGuard::stopWhenCancelable, whose line for the person it
  // returns). Any thread, any number of times; "активная операция не найдена" when nothing
  // that may be stopped runs.
  Result<std::string> requestStop();

  // --- methods the page can call ---
  // Closes an open monitor first (with its closed event); a monitor that cannot be closed
  // stops the operation before it starts.
  ExecuteOutcome RunOperation(const OperationRequest& request);
  Status CancelOperation();
  Result<FirmwareManifest> GetToolInfo();
  Result<SupportArchive> CreateSupportArchive();
  // Shows an archive again: only an existing regular ".zip" file below the diagnostics root
  // (the parent of the session directory), named by an absolute path without "." or ".." and
  // without a symbolic link below that root. Anything else fails with kNotASessionArchive.
  Status RevealArchive(const std::string& path);
  // Every port, likeliest device first; takes no lock and opens nothing (ports.cpp).
  Result<std::vector<PortInfo>> ListPorts();
  // Opens the monitor on `device` (trimmed) at `baud` (1 to 4,000,000) and starts its reader;
  // the device's output then arrives as "serial:data" events (monitor.cpp). Refused with
  // kMonitorRefusedDuringOperation while a device operation or the support archive runs: they
  // talk to the port and own the engine's current operation log.
  Status Connect(const std::string& device, std::int64_t baud);
  // Closes the monitor and tells the page; success when none is open. Returns within about
  // monitorCloseTimeout + readerStopTimeout even when the port's driver hangs.
  Status Disconnect();
  // Whether this utility's release repository has a newer version (checkForUpdate with the
  // update client); needs no engine and takes no operation slot.
  Result<UpdateInfo> CheckForUpdate();
  // Checks again and saves the newer version's verified installer in ~/Downloads; returns its
  // path and tells the page once, with a "success" line that no log file receives. Fails with
  // "новая версия Ordelt Tool не найдена" when there is none, else as downloadVerifiedUpdate.
  Result<std::string> DownloadUpdate();

  // --- used by other parts of the program ---
  Result<OperationSlot> beginOperation();
  // Ends the slot's token, frees the slot and tells the page; once per slot.
  void endOperation(OperationSlot& slot);
  void setOperationState(const OperationState& state);
  Status cancelOperation();
  void logInfo(const std::string& text);
  void logError(const std::string& text);
  void emitEvent(const std::string& name, const JsonValue& payload);
  // Closes the monitor if one is open; `emit` sends the closed state to the page.
  Status disconnect(bool emit);

  // Never fails: a file manager that cannot be started is reported in the record.
  SupportArchive revealArchive(const std::string& path);

  operationEngine* engine() { return engine_.get(); }
  // The client of both update requests, each limited to kUpdateRequestLimit.
  HttpClient& updateClient() { return httpClient_; }

  // Shows a file in the file manager; tests replace it.
  RevealFn revealPath = revealInFileManager;
  // --- replaceable members; set them before the first call that uses them ---
  PortLister listPorts = listSerialPorts;
  PortOpener openPort = defaultPortOpener;
  // How long disconnect waits for the port's close, then for the reader to stop.
  std::chrono::nanoseconds monitorCloseTimeout{std::chrono::seconds(1)};
  std::chrono::nanoseconds readerStopTimeout{std::chrono::seconds(1)};

 private:
  App() = default;

  // --- monitor.cpp ---
  Status startMonitorOperation(serialConnection& connection);
  void finishMonitorOperation(serialConnection& connection, const Status& error);
  void readLoop(const std::shared_ptr<serialConnection>& connection);
  void finishBrokenConnection(const std::shared_ptr<serialConnection>& connection,
                              const Error& error);
  // Closes an open monitor as disconnect(true) does and keeps Connect refusing until
  // reopenMonitor: for work that talks to the port or owns the engine's current operation log.
  // A monitor that cannot be closed, or a broken one whose record is still being finished
  // after readerStopTimeout, gives its error, and Connect is allowed again.
  Status closeMonitorForWork();
  void reopenMonitor();
  Status closeConnection(const std::shared_ptr<serialConnection>& connection, bool emit);
  // Runs `work` in tasks_; a thread that cannot be started is logged.
  void startTask(std::function<void()> work);

  std::shared_ptr<ShellContext> contextOwner_; // written once, in startup
  std::atomic<ShellContext*> ctx_{nullptr};    // published after contextOwner_ is set
  CancelToken rootToken_;                      // never cancelled
  // The update check's and download's, ended by shutdown: a program that is stopping never
  // waits for the network, and a start that waits for it is not kept waiting either.
  const std::pair<CancelToken, CancelFn> updates_ = CancelToken::withCancel(rootToken_);
  // The support archive's packing, ended by shutdown alone (the page cannot cancel it): its
  // temporary file is removed rather than left for a program that is going away.
  const std::pair<CancelToken, CancelFn> packing_ = CancelToken::withCancel(rootToken_);

  std::mutex mu_; // guards the three members below
  std::shared_ptr<serialConnection> connection_;
  // A connection whose read failed, until its reader has finished its record.
  std::shared_ptr<serialConnection> broken_;
  int monitorBlockers_ = 0; // works between closeMonitorForWork and reopenMonitor

  // The monitor's threads (readers and closes); joined by ~App before anything they use goes.
  TaskSet tasks_;

  std::unique_ptr<operationEngine> engine_;
  HttpClient httpClient_{kUpdateRequestLimit};
};

inline constexpr const char* kResourcesNotLoaded = "ресурсы Ordelt Tool не загружены";
inline constexpr const char* kMonitorRefusedDuringOperation =
    "нельзя открыть монитор порта, пока выполняется операция";

} // namespace ordelt
