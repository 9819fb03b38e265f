#include "platform/outliving_children_windows.hpp"

#include <algorithm>
#include <mutex>
#include <vector>
#include <windows.h>

namespace ordelt {

namespace {

struct OutlivingChildren {
  std::mutex mu;
  std::vector<HANDLE> running; // guarded by mu
};

OutlivingChildren& children() {
  static OutlivingChildren* shared = new OutlivingChildren; // never destroyed: read at exit
  return *shared;
}

// With the lock held. Closes the handles of the children that have exited.
void forgetExited(std::vector<HANDLE>& running) {
  std::erase_if(running, [](HANDLE process) {
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(process);
    return true;
  });
}

} // namespace

void noteOutlivingChild(void* process) {
  HANDLE own = nullptr;
  // Without a handle of its own the child would go unannounced; nothing else depends on it.
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own, SYNCHRONIZE, FALSE,
                       0)) {
    return;
  }
  OutlivingChildren& c = children();
  std::lock_guard lock(c.mu);
  forgetExited(c.running);
  c.running.push_back(own);
}

bool outlivingChildRuns() {
  OutlivingChildren& c = children();
  std::lock_guard lock(c.mu);
  forgetExited(c.running);
  return !c.running.empty();
}

} // namespace ordelt
