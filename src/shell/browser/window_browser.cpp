// The window of the Windows build: the page and its bridge on a random loopback port, shown in an
// app window of Edge (else the default browser). The program lives as long as the page: once its
// event stream has closed and no reload has opened the next, it ends as closing the native window
// does (LoopbackServer::stop shuts the App down). Every stop request ends it the same way: the
// end of the user's session, and Ctrl-C or a closed console where it runs in one (the window
// program, ordelt-tool.exe, has none). The address, with the run's token, is printed as well,
// for a browser the user opens by hand.
// A second start while one runs opens another page of the running program and ends; when the
// running one does not answer, the start says so and fails.
#include "core/version.hpp"
#include "platform/app_window_windows.hpp"
#include "platform/single_instance_windows.hpp"
#include "platform/stop_signals.hpp"
#include "shell/loopback/loopback_address.hpp"
#include "shell/loopback/loopback_server.hpp"
#include "shell/loopback/page_presence.hpp"
#include "shell/window.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

namespace ordelt {

namespace {

// kInstanceAnswerWait, or ORDELT_INSTANCE_ANSWER_MS when it holds a shorter wait in whole
// milliseconds: tests of a running program that does not answer need not wait 15 seconds.
std::chrono::milliseconds instanceAnswerWait() {
  const char* setting = std::getenv("ORDELT_INSTANCE_ANSWER_MS");
  if (setting == nullptr || *setting == '\0') return kInstanceAnswerWait;
  const std::string_view text(setting);
  std::uint64_t ms = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (failed != std::errc() || end != text.data() + text.size()) return kInstanceAnswerWait;
  if (ms > static_cast<std::uint64_t>(kInstanceAnswerWait.count())) return kInstanceAnswerWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

} // namespace

bool windowErrorFailsTheStart() {
  return true;
}

Status runWindow(App& app) {
  Result<std::unique_ptr<WindowInstance>> instance = WindowInstance::claim(kWindowInstanceName);
  if (!instance) return instance.error();
  while (!(*instance)->first()) {
    Result<bool> answered = (*instance)->askToOpenPage(instanceAnswerWait());
    if (!answered) return answered.error();
    if (*answered) return {};
  }

  Result<LoopbackAddress> address = parseLoopbackAddress("127.0.0.1:0");
  if (!address) return address.error();
  PagePresence presence;
  Result<std::unique_ptr<LoopbackServer>> server = LoopbackServer::bind(app, *address);
  if (!server) return server.error();
  (*server)->onEventStreams([&presence](std::size_t open) { presence.streamsChanged(open); });
  // A stream whose page has closed is noticed only when the next write to it fails: a comment
  // every second keeps that short, at no cost on a loopback connection.
  (*server)->keepAliveInterval = std::chrono::seconds(1);

  // main has caught them; the stop ends the page as its going away does.
  StopSignalWatcher stops([&presence](StopSignal) { presence.end(); });
  (*server)->start();
  const std::string url = (*server)->url();
  const Result<std::string> profile = appWindowProfileDir();
  auto openPage = [&url, &profile] {
    std::cout << url << std::endl;
    const Status opened = profile ? openAppWindow(url, *profile) : Status(profile.error());
    // The page is served all the same: the printed address still opens it.
    if (opened) std::cerr << kToolTitle << ": " << opened->text() << std::endl;
  };
  openPage();
  (*instance)->serve(openPage);

  (void)presence.waitUntilGone();
  // A start from now on waits for this one to end and then serves its own page.
  (*instance)->stopServing();
  (*server)->stop();
  return {};
}

} // namespace ordelt
