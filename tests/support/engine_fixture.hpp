#pragma once
// An engine on the shipped manifest whose records go to a temporary directory and whose esptool
// runs are scripted, with every event and phase recorded.

#include "core/text.hpp"
#include "engine/engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ordelt::testing {

struct RecordedEvent {
  std::string level;
  std::string message;
  int step = 0;
  int total = 0;
  bool operator==(const RecordedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
  return os << "{" << e.level << ", " << e.message << ", " << e.step << "/" << e.total << "}";
}

// Answers esptool command lines by their command word ("chip_id", "erase_flash", ...).
class ScriptedRunner {
 public:
  struct Reply {
    std::string output;
    std::optional<Error> error;
    // Runs before replying; may block on the token to stand for a long command.
    std::function<void(const CancelToken&)> during;
  };

  void on(const std::string& command, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[command] = std::move(reply);
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The environment entries each call got, in the order of calls().
  std::vector<EnvironmentEntries> environments() {
    std::lock_guard lock(mu_);
    return environments_;
  }

  commandRunner runner() {
    return
        [this](const CancelToken& token, const std::string&, const std::vector<std::string>& args,
               const EnvironmentEntries& environment, const LineFn& onLine) {
          Reply reply;
          {
            std::lock_guard lock(mu_);
            calls_.push_back(args);
            environments_.push_back(environment);
            for (const std::string& a : args) {
              if (auto it = replies_.find(a); it != replies_.end()) reply = it->second;
            }
          }
          if (reply.during) reply.during(token);
          std::string output;
          std::size_t start = 0;
          while (start < reply.output.size()) {
            std::size_t end = reply.output.find('\n', start);
            if (end == std::string::npos) end = reply.output.size();
            std::string line = reply.output.substr(start, end - start);
            output += line + "\n";
            if (onLine) onLine(line);
            start = end + 1;
          }
          return CommandOutput{output, reply.error};
        };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<EnvironmentEntries> environments_;
};

// Waits up to 10 seconds for a flag another thread sets; false when it never came.
inline bool waitForFlag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return flag;
}

// Blocks a scripted command until the operation's token ends.
inline void blockUntilDone(const CancelToken& token) {
  while (!token.waitFor(std::chrono::seconds(5))) {
  }
}

// Changes an engine's options before the engine is made.
using EngineSetup = std::function<void(EngineOptions&)>;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tempDir.emplace(kTempDirVariable, tmp.path());
    // Nothing in these tests may reach a real release server; a refused local port makes a
    // stray request fail at once.
    if (std::getenv("ORDELT_GITHUB_API_URL") == nullptr) {
      setEnv("ORDELT_GITHUB_API_URL", "http://127.0.0.1:9");
    }
    runner.on("chip_id", {"Chip is ESP32-S3 (QFN56) (revision v0.2)", std::nullopt, nullptr});
    runner.on("flash_id", {"Detected flash size: 16MB", std::nullopt, nullptr});
    runner.on("erase_flash", {"Chip erase completed successfully", std::nullopt, nullptr});
    rebuild();
  }

  // Makes the engine anew: records under tmp/root, esptool answered by `runner`, every event
  // and phase recorded, then the changes of `setups` in order and last `once`'s. A fixture's
  // SetUp adds its own to `setups`; a test that needs another limit or stand-in for itself
  // calls it with `once` before its first operation.
  void rebuild(const EngineSetup& once = nullptr) {
    EngineOptions options;
    options.emit = [this](const std::string& level, const std::string& message, int step,
                          int total) {
      std::lock_guard lock(mu);
      events.push_back({level, message, step, total});
      if (onEvent) onEvent(events.back());
    };
    options.sessionRoot = tmp / "root";
    options.run = runner.runner();
    for (const EngineSetup& setup : setups)
      setup(options);
    if (once) once(options);
    engine.reset();
    auto made = operationEngine::create(std::move(options));
    ASSERT_TRUE(made) << made.error().text();
    engine = std::move(*made);
    engine->followPhases([this](const OperationState& s) {
      std::lock_guard lock(mu);
      phases.push_back(s.phase);
    });
  }

  void TearDown() override { tempDir.reset(); }

  std::vector<RecordedEvent> eventsCopy() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> phasesCopy() {
    std::lock_guard lock(mu);
    return phases;
  }

  // Operation directories under the session root, whatever session they belong to.
  std::vector<std::string> operationDirs() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& session : std::filesystem::directory_iterator(tmp / "root", ec)) {
      if (!session.is_directory()) continue;
      for (const auto& op : std::filesystem::directory_iterator(session.path())) {
        if (op.is_directory()) found.push_back(op.path().filename().string());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir tmp;
  std::optional<ScopedEnv> tempDir; // the program's temporary files go into tmp
  ScriptedRunner runner;
  std::vector<EngineSetup> setups;
  std::unique_ptr<operationEngine> engine;
  std::mutex mu;
  std::vector<RecordedEvent> events;
  std::vector<std::string> phases;
  std::function<void(const RecordedEvent&)> onEvent; // called under mu
};

} // namespace ordelt::testing
