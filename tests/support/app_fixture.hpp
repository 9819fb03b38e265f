#pragma once
// An application object whose engine runs on the shipped manifest, with its records under
// `root` and every esptool run answered by `runner`.

#include "app/app.hpp"
#include "support/engine_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ordelt::testing {

// App::NewApp's factory for the program's engine with `adjust` applied to its options.
inline EngineFactory engineFactory(EngineSetup adjust) {
  return [adjust = std::move(adjust)](EmitFn emit) {
    EngineOptions options;
    options.emit = std::move(emit);
    if (adjust) adjust(options);
    return operationEngine::create(std::move(options));
  };
}

inline std::unique_ptr<App> appWithScriptedEngine(const std::string& root, ScriptedRunner& runner,
                                                  const EngineSetup& adjust = nullptr) {
  return App::NewApp(engineFactory([root, &runner, adjust](EngineOptions& options) {
    options.sessionRoot = root;
    options.run = runner.runner();
    if (adjust) adjust(options);
  }));
}

// Starts `app` with a page that records its events, and a file manager that only notes in
// `revealed` (which must outlive the app) what it was asked to show.
inline void startRecordingReveals(App& app, std::vector<std::string>& revealed) {
  app.revealPath = [&revealed](const std::string& path) -> Status {
    revealed.push_back(path);
    return std::nullopt;
  };
  app.startup(std::make_shared<RecordingShell>());
}

// A test with such an application object whose probe finds an ESP32-S3 with 16 MB of flash,
// and every temporary file of the program under `tmp`. Not started: `app->startup` is the
// test's own step.
class ScriptedAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tempDir.emplace(kTempDirVariable, tmp.path());
    runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, nullptr});
    runner.on("flash_id", {"Detected flash size: 16MB", std::nullopt, nullptr});
    app = appWithScriptedEngine(tmp / "root", runner);
    ASSERT_NE(app->engine(), nullptr);
  }
  void TearDown() override { tempDir.reset(); }

  // The machine has no serial ports; `listed` counts the enumerations.
  void listNoPorts() {
    app->listPorts = [this]() -> Result<std::vector<PortDetails>> {
      ++listed;
      return std::vector<PortDetails>{};
    };
  }

  TempDir tmp;
  std::optional<ScopedEnv> tempDir; // the program's temporary files go into tmp
  ScriptedRunner runner;
  std::unique_ptr<App> app;
  std::atomic<int> listed{0};
};

} // namespace ordelt::testing
