#include "shell/page_channel.hpp"

#include "shell/shell_log.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

namespace ordelt {

bool isHelloMessage(const std::string& message) {
  // Malformed text gives a discarded value instead of an exception. That is no object, so it
  // counts as a call, as does {"hello": 1}, whose value is no boolean.
  const nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto it = parsed.find("hello");
  return it != parsed.end() && it->is_boolean() && it->get<bool>();
}

PageChannel::PageChannel(App& app, std::function<void()> wake,
                         std::function<void(const std::string&)> send)
    : bridge_(app), wake_(std::move(wake)), send_(std::move(send)) {}

PageChannel::~PageChannel() {
  joinWorkers();
}

void PageChannel::emitEvent(const std::string& name, const JsonValue& payload) {
  post({true, eventMessage(name, payload)});
}

void PageChannel::logInfo(const std::string& line) {
  writeShellLog("info", line);
}

void PageChannel::logError(const std::string& line) {
  writeShellLog("error", line);
}

void PageChannel::post(Outgoing item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(item));
  }
  // Runs after the lock is released, so other threads can post while the wake is under way.
  wake_();
}

void PageChannel::handleMessage(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (!isHelloMessage(message)) {
    startCall(message);
    return;
  }
  // Whatever is still queued was posted after everything held, so the held events go first.
  pageReady_ = true;
  std::vector<std::string> held = std::move(held_);
  held_.clear();
  for (const std::string& text : held)
    send_(text);
}

void PageChannel::pageStarted() {
  pageReady_ = false;
}

void PageChannel::deliverPending() {
  std::deque<Outgoing> items;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Taking the whole batch at once lets send_ run without the lock.
    items.swap(queue_);
  }
  for (Outgoing& item : items) {
    if (item.isEvent && !pageReady_) {
      held_.push_back(std::move(item.text));
    } else {
      send_(item.text);
    }
  }
}

void PageChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  held_.clear();
}

void PageChannel::startCall(const std::string& message) {
  Status failed = workers_.start([this, message] {
    try {
      post({false, bridge_.call(message)});
    } catch (const std::exception& e) {
      logError(std::string("page call failed: ") + e.what());
    }
  });
  // The page's promise stays pending; the log says why.
  if (failed) logError("failed to start a thread for a page call: " + failed->text());
}

void PageChannel::joinWorkers() {
  workers_.wait();
}

std::size_t PageChannel::runningCalls() {
  return workers_.running();
}

} // namespace ordelt
