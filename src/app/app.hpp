#pragma once
// App is the one object the window binds to its page: its public methods are everything the
// page can ask, its events everything the program tells the page on its own.
//
// Threads: the shell may call any public method from any thread, concurrently. RunOperation,
// CheckForUpdate and DownloadUpdate block their caller until done; progress flows through
// events meanwhile.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "operations/engine.hpp"
#include "operations/update.hpp"
#include "platform/http_client.hpp"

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

using EngineFactory = std::function<Result<std::unique_ptr<operationEngine>>(EmitFn)>;

struct OperationSlot {
  CancelToken token;
  std::function<void()> release;  // frees the slot; call exactly once
};

class App {
 public:
  // Never fails: an engine that cannot be built leaves `engine` empty and the methods that need
  // it answer "ресурсы Ordelt Tool не загружены".
  static std::unique_ptr<App> NewApp(const EngineFactory& makeEngine = newOperationEngine);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Lifecycle hooks of the window shell, each called once.
  void startup(std::shared_ptr<ShellContext> context);
  void shutdown();

  // --- methods the page can call ---
  ExecuteOutcome RunOperation(const OperationRequest& request);
  Status CancelOperation();
  Result<FirmwareManifest> GetToolInfo();
  // Whether this utility's release repository has a newer version (checkForUpdate with the
  // update client); needs no engine and takes no operation slot.
  Result<UpdateInfo> CheckForUpdate();
  // Checks again and saves the newer version's verified installer in ~/Downloads; returns its
  // path and tells the page once, with a "success" line that no log file receives. Fails with
  // "новая версия Ordelt Tool не найдена" when there is none, else as downloadVerifiedUpdate.
  Result<std::string> DownloadUpdate();

  // --- used by other parts of the program ---
  Result<OperationSlot> beginOperation();
  void setOperationState(const OperationState& state);
  Status cancelOperation();
  void logInfo(const std::string& text);
  void logError(const std::string& text);
  void emitEvent(const std::string& name, const JsonValue& payload);

  operationEngine* engine() { return engine_.get(); }
  // The client of both update requests, each limited to kUpdateRequestLimit.
  HttpClient& updateClient() { return httpClient_; }

 private:
  App() = default;
  // Closes the serial monitor before an operation; the monitor arrives with later work.
  Status closeMonitorForOperation();

  std::shared_ptr<ShellContext> contextOwner_;    // written once, in startup
  std::atomic<ShellContext*> ctx_{nullptr};       // published after contextOwner_ is set
  CancelToken rootToken_;                         // never cancelled

  std::mutex operationMu_;  // guards the four slot members below
  CancelFn operationCancel_;
  bool operationCancelable_ = false;
  std::string operationPhase_;
  std::string operationMessage_;

  std::unique_ptr<operationEngine> engine_;
  HttpClient httpClient_{kUpdateRequestLimit};
};

inline constexpr const char* kResourcesNotLoaded = "ресурсы Ordelt Tool не загружены";

}  // namespace ordelt
