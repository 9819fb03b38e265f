#pragma once
// A scripted board behind the engine's port opener, for tests that must see what the capture
// does to the port: every open, read, modem-line change and close, with its time.
//
//   FakeSerialBoard board;
//   board.script({{.openError = "busy"}, {.reads = {{"boot\n"}, {"", "read failed"}}}});
//   options.openPort = board.opener(); // EngineOptions
//
// Openings are used in order; once they run out, every open gets an idle port (reads time out)
// unless failWhenExhausted() names an open error. A read with nothing scripted waits
// `readTimeout` and returns no bytes and no error, as the real port does.

#include "device/port_opener.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ordelt::testing {

struct FakeRead {
  std::string bytes;
  std::optional<std::string> error;
};

struct FakeOpening {
  std::optional<std::string> openError;
  std::vector<FakeRead> reads;
};

struct FakePortCall {
  std::string what; // "open", "open-failed", "DTR", "RTS", "close"
  bool level = false;
  std::chrono::steady_clock::time_point at;
};

class FakeSerialBoard {
 public:
  FakeSerialBoard() : state_(std::make_shared<State>()) {}

  void script(std::vector<FakeOpening> openings) {
    std::lock_guard lock(state_->mu);
    state_->openings = std::move(openings);
    state_->next = 0;
  }
  void failWhenExhausted(std::string error) {
    std::lock_guard lock(state_->mu);
    state_->exhaustedError = std::move(error);
  }
  void setReadTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(state_->mu);
    state_->readTimeout = timeout;
  }
  // Called (outside the lock) after each call is recorded, e.g. to cancel at a chosen moment.
  void onCall(std::function<void(const FakePortCall&)> hook) {
    std::lock_guard lock(state_->mu);
    state_->hook = std::move(hook);
  }

  std::vector<FakePortCall> calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  // The calls of one kind, in order.
  std::vector<FakePortCall> calls(const std::string& what) const {
    std::vector<FakePortCall> out;
    for (const FakePortCall& c : calls()) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }
  // Names and baud rates of every open attempt.
  std::vector<std::pair<std::string, int>> openRequests() const {
    std::lock_guard lock(state_->mu);
    return state_->openRequests;
  }

  PortOpener opener() {
    std::shared_ptr<State> state = state_;
    return [state](const std::string& name,
                   const SerialMode& mode) -> Result<std::unique_ptr<SerialDevice>> {
      const int baudRate = mode.baudRate;
      FakeOpening opening;
      std::optional<std::string> exhausted;
      {
        std::lock_guard lock(state->mu);
        state->openRequests.emplace_back(name, baudRate);
        if (state->next < state->openings.size()) {
          opening = state->openings[state->next++];
        } else {
          exhausted = state->exhaustedError;
        }
      }
      if (exhausted) opening.openError = exhausted;
      if (opening.openError) {
        State::record(state, {"open-failed", false, {}});
        return fail(*opening.openError);
      }
      State::record(state, {"open", true, {}});
      return std::unique_ptr<SerialDevice>(new Port(state, std::move(opening.reads)));
    };
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<FakeOpening> openings;
    std::size_t next = 0;
    std::optional<std::string> exhaustedError;
    std::chrono::milliseconds readTimeout{200};
    std::function<void(const FakePortCall&)> hook;
    std::vector<FakePortCall> calls;
    std::vector<std::pair<std::string, int>> openRequests;

    static void record(const std::shared_ptr<State>& state, FakePortCall call) {
      call.at = std::chrono::steady_clock::now();
      std::function<void(const FakePortCall&)> hook;
      {
        std::lock_guard lock(state->mu);
        state->calls.push_back(call);
        hook = state->hook;
      }
      if (hook) hook(call);
    }
  };

  class Port : public SerialDevice {
   public:
    Port(std::shared_ptr<State> state, std::vector<FakeRead> reads)
        : state_(std::move(state)), reads_(std::move(reads)) {}

    // The board's own setReadTimeout decides, so that tests keep their reads short.
    Status SetReadTimeout(std::chrono::milliseconds) override { return std::nullopt; }

    Status Close() override {
      State::record(state_, {"close", false, {}});
      return std::nullopt;
    }
    std::pair<std::size_t, Status> Read(char* buffer, std::size_t size) override {
      if (next_ < reads_.size()) {
        FakeRead& step = reads_[next_];
        const std::size_t n = std::min(size, step.bytes.size());
        step.bytes.copy(buffer, n);
        step.bytes.erase(0, n);
        Status error;
        // A step longer than the buffer is delivered over several reads, the error with the last.
        if (step.bytes.empty()) {
          if (step.error) error = Error(*step.error);
          ++next_;
        }
        return {n, error};
      }
      std::chrono::milliseconds timeout;
      {
        std::lock_guard lock(state_->mu);
        timeout = state_->readTimeout;
      }
      std::this_thread::sleep_for(timeout);
      return {0, std::nullopt};
    }
    Status SetDTR(bool level) override {
      State::record(state_, {"DTR", level, {}});
      return std::nullopt;
    }
    Status SetRTS(bool level) override {
      State::record(state_, {"RTS", level, {}});
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> state_;
    std::vector<FakeRead> reads_;
    std::size_t next_ = 0;
  };

  std::shared_ptr<State> state_;
};

} // namespace ordelt::testing
