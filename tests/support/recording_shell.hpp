/*
 * Keeps what the application object sends in three lists, in order of arrival, so that a test can
 * look at them afterwards. One mutex guards the lists, because the sender may be on another thread
 * than the test. Readers get copies, which later events do not change.
 */
#pragma once
// A window shell stand-in that records every event and log line the application object sends.

#include "app/app.hpp"
#include "core/json_writer.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ordelt::testing {

struct Emitted {
  std::string name;
  std::string payload; // compact JSON
};

class RecordingShell : public ShellContext {
 public:
  void emitEvent(const std::string& name, const JsonValue& payload) override {
    std::lock_guard lock(mu_);
    // Turned into text at once, so the record does not depend on what becomes of `payload` later.
    events_.push_back({name, writeJson(payload, JsonStyle::kCompact)});
  }
  void logInfo(const std::string& line) override {
    std::lock_guard lock(mu_);
    info_.push_back(line);
  }
  void logError(const std::string& line) override {
    std::lock_guard lock(mu_);
    errors_.push_back(line);
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> named(const std::string& name) {
    std::vector<std::string> out;
    // Goes through events(), which locks and copies; holding `mu_` here as well would deadlock, as
    // the mutex is not recursive.
    for (const Emitted& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> infos() {
    std::lock_guard lock(mu_);
    return info_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Waits up to `timeout` until `count` events named `name` have arrived.
  bool waitForEvents(const std::string& name, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is tested before the deadline, so events already there succeed even with a zero
    // timeout. The lock is free between polls, which lets senders add more.
    while (named(name).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Emitted> events_;
  std::vector<std::string> info_;
  std::vector<std::string> errors_;
};

} // namespace ordelt::testing
