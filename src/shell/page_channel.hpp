#pragma once
// The traffic between the page and the application object, whatever window shows the page.
// Calls from the page run on worker threads of their own (RunOperation blocks for minutes), their
// replies and the program's events queue up for the page's thread in the order they were posted,
// and events wait until the page has said that its bridge is ready, so that nothing emitted while
// the page loads is lost.
//
// The channel is also the ShellContext handed to App::startup; App keeps it for the rest of the
// process, so it must stay harmless after the window is gone: close() drops everything queued
// and everything posted afterwards.
//
// Threads: emitEvent, logInfo and logError may be called from any thread. handleMessage,
// pageStarted, deliverPending, close and joinWorkers belong to the page's thread (the thread that
// runs the window's main loop).

#include "app/app.hpp"
#include "core/task_set.hpp"
#include "shell/bridge.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ordelt {

class PageChannel : public ShellContext {
 public:
  // `wake` asks the page's thread to call deliverPending soon: called from any thread, at any time
  // while the channel lives, it must not block. `send` hands one message text to the page; it is
  // called only on the page's thread and never after close().
  PageChannel(App& app, std::function<void()> wake, std::function<void(const std::string&)> send);
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  // Joins the workers still running.
  ~PageChannel() override;

  // --- ShellContext ---
  void emitEvent(const std::string& name, const JsonValue& payload) override;
  // One line each on standard error, "[info] " or "[error] " first; line breaks become spaces.
  void logInfo(const std::string& line) override;
  void logError(const std::string& line) override;

  // A message page script posted: {"hello": true} when its bridge is ready (held events follow at
  // once), anything else a call that runs on a worker thread and is answered through `send`.
  void handleMessage(const std::string& message);
  // A new document begins to load: events wait again until it says hello.
  void pageStarted();
  // Sends what was posted since the last time, in order; events wait while the page is not ready.
  void deliverPending();
  // Drops what is queued or held and everything posted from now on; running calls go on to their
  // end, and their replies are dropped.
  void close();
  // Waits until every call has returned. After close(), so that no reply can wake the page.
  void joinWorkers();

  // Calls whose worker has not finished yet.
  std::size_t runningCalls();

 private:
  struct Outgoing {
    bool isEvent = false;
    std::string text;
  };

  void post(Outgoing item);
  void startCall(const std::string& message);

  Bridge bridge_;
  const std::function<void()> wake_;
  const std::function<void(const std::string&)> send_;

  std::mutex mu_; // guards queue_ and closed_
  std::deque<Outgoing> queue_;
  bool closed_ = false;

  TaskSet workers_; // one task per call

  // Page thread only.
  bool pageReady_ = false;
  std::vector<std::string> held_;
};

// Whether a page message is the hello of the page's bridge.
bool isHelloMessage(const std::string& message);

} // namespace ordelt
