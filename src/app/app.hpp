#pragma once
// App is the one object the window binds to its page: its public methods are everything the
// page can ask, its events everything the program tells the page on its own.
//
// Threads: the shell may call any public method from any thread, concurrently. RunOperation
// blocks its caller until the operation has ended; progress flows through events meanwhile.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "operations/engine.hpp"
#include "platform/reveal.hpp"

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
  std::string openError;  // omitted from JSON when empty
};
JsonObject toJson(const SupportArchive& archive);

using RevealFn = std::function<Status(const std::string& path)>;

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
  Result<SupportArchive> CreateSupportArchive();
  Status RevealArchive(const std::string& path);

  // --- used by other parts of the program ---
  Result<OperationSlot> beginOperation();
  void setOperationState(const OperationState& state);
  Status cancelOperation();
  void logInfo(const std::string& text);
  void logError(const std::string& text);
  void emitEvent(const std::string& name, const JsonValue& payload);

  // Never fails: a file manager that cannot be started is reported in the record.
  SupportArchive revealArchive(const std::string& path);

  operationEngine* engine() { return engine_.get(); }

  // Shows a file in the file manager; tests replace it.
  RevealFn revealPath = revealInFileManager;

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
};

inline constexpr const char* kResourcesNotLoaded = "ресурсы Ordelt Tool не загружены";

}  // namespace ordelt
