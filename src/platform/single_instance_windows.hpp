#pragma once
// One window program per user's session on Windows. A later start serves no page of its own,
// which would also contend for the serial port with the running one, but asks the running one to
// open another page of itself, and ends. Only the Windows build has it.
//
// The running one holds a named mutex for its lifetime; requests and their answers are counted
// by two named semaphores beside it, so that starts made at the same moment each get their page
// and their answer. Names live in the session's namespace ("Local\..."), so another user's
// program is never asked, and the page's address with its token is written nowhere for this.

#include "core/error.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ordelt {

// The name the window program claims.
inline constexpr const char* kWindowInstanceName = "Local\\Ordelt Tool window";

// How long a later start waits for the running one to open its page.
inline constexpr std::chrono::milliseconds kInstanceAnswerWait{std::chrono::seconds(15)};

class WindowInstance {
 public:
  // Claims `name`: first() tells whether this start now holds it. An error when the system
  // refuses the named objects.
  static Result<std::unique_ptr<WindowInstance>> claim(const std::string& name);
  ~WindowInstance();
  WindowInstance(const WindowInstance&) = delete;
  WindowInstance& operator=(const WindowInstance&) = delete;

  // Whether this start holds the name: it was the first, or the one before it has ended.
  bool first() const { return first_; }

  // In a start that does not hold the name: asks the holder to open a page and waits at most
  // `wait` for its answer. true when it answered; false when it ended instead, and this start now
  // holds the name. "программа уже запущена, но не отвечает" when neither happened in time.
  // Call it from the thread that runs the program: that thread holds the name once taken.
  Result<bool> askToOpenPage(std::chrono::milliseconds wait);

  // In the holder: calls `open` on a thread of its own for every request of a later start, those
  // made before this call included, until stopServing() or the end of this object. Once.
  void serve(std::function<void()> open);
  // Ends serve(): a start asking from now on waits until this object ends, then holds the name.
  void stopServing();

 private:
  WindowInstance() = default;

  void* mutex_ = nullptr;    // held by the first for its lifetime
  void* requests_ = nullptr; // one count per page a later start asked for
  void* answers_ = nullptr;  // one count per page opened for it
  void* stop_ = nullptr;     // ends the serving thread
  bool first_ = false;
  std::thread server_;
};

} // namespace ordelt
