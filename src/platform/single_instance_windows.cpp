#include "platform/single_instance_windows.hpp"

#include "platform/utf16.hpp"
#include "platform/win32.hpp"

#include <climits>
#include <windows.h>

namespace ordelt {

namespace {

void closeHandle(void*& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

} // namespace

Result<std::unique_ptr<WindowInstance>> WindowInstance::claim(const std::string& name) {
  std::unique_ptr<WindowInstance> instance(new WindowInstance());
  // The semaphores before the mutex: whoever sees the mutex finds them in place.
  instance->requests_ = CreateSemaphoreW(nullptr, 0, LONG_MAX, toWide(name + " open").c_str());
  if (instance->requests_ == nullptr) return fail(windowsError(name + " open", GetLastError()));
  instance->answers_ = CreateSemaphoreW(nullptr, 0, LONG_MAX, toWide(name + " opened").c_str());
  if (instance->answers_ == nullptr) return fail(windowsError(name + " opened", GetLastError()));
  instance->stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (instance->stop_ == nullptr) return fail(windowsError("CreateEvent", GetLastError()));
  // Owned at once only when this call creates it; an existing one is another start's.
  instance->mutex_ = CreateMutexW(nullptr, TRUE, toWide(name).c_str());
  if (instance->mutex_ == nullptr) return fail(windowsError(name, GetLastError()));
  instance->first_ = GetLastError() != ERROR_ALREADY_EXISTS;
  return instance;
}

WindowInstance::~WindowInstance() {
  stopServing();
  // Another thread cannot release it; the mutex then counts as abandoned, which a waiting start
  // takes as well.
  if (first_) (void)ReleaseMutex(mutex_);
  closeHandle(mutex_);
  closeHandle(stop_);
  closeHandle(answers_);
  closeHandle(requests_);
}

Result<bool> WindowInstance::askToOpenPage(std::chrono::milliseconds wait) {
  if (!ReleaseSemaphore(requests_, 1, nullptr)) {
    return fail(windowsError("ReleaseSemaphore", GetLastError()));
  }
  // The answer first: a holder that took the request answers it before it lets the mutex go, so
  // that both may be signalled when this wait looks, and the answer must win.
  HANDLE waits[] = {answers_, mutex_};
  const DWORD result = WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(wait.count()));
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_OBJECT_0 + 1 || result == WAIT_ABANDONED_0 + 1) {
    first_ = true;
    // The request nobody took is withdrawn, or this start would open a page for itself twice.
    (void)WaitForSingleObject(requests_, 0);
    return false;
  }
  (void)WaitForSingleObject(requests_, 0);
  if (result == WAIT_TIMEOUT) return fail("программа уже запущена, но не отвечает");
  return fail(windowsError("WaitForMultipleObjects", GetLastError()));
}

void WindowInstance::serve(std::function<void()> open) {
  server_ = std::thread([this, open = std::move(open)] {
    HANDLE waits[] = {stop_, requests_};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      open();
      (void)ReleaseSemaphore(answers_, 1, nullptr);
    }
  });
}

void WindowInstance::stopServing() {
  if (stop_ != nullptr) (void)SetEvent(stop_);
  if (server_.joinable()) server_.join();
}

} // namespace ordelt
