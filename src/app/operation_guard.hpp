#pragma once
// The operation slot: at most one operation started from outside the engine at a time, and the
// one decision whether that operation may be cancelled now. The window's App and the command
// line's stop signals both ask it, so a phase the engine marks as not cancelable (erase, write,
// finish) is refused the same way wherever the request comes from.
//
// Threads: every member may be called from any thread. The guard's lock is held only to read
// or change its members, never while the cancel function runs.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "engine/types.hpp"

#include <mutex>
#include <string>

namespace ordelt {

class OperationGuard {
 public:
  // Takes the slot for an operation that `cancel` ends, in the "prepare" phase and cancelable.
  // "другая операция уже выполняется" when the slot is taken.
  Status take(CancelFn cancel);
  // Frees the slot; the cancel function is no longer called.
  void release();
  bool taken();

  // Follows the engine's phase (its state callback). False, with nothing changed, when the
  // slot is free.
  bool follow(const OperationState& state);

  // Cancels the operation if its phase allows it now, and refuses a second request in the
  // same phase. "активная операция не найдена" when the slot is free; "отмена недоступна: "
  // followed by the phase's message (its name when the message is empty) when the phase refuses.
  Status cancel();

 private:
  std::mutex mu_; // guards the four members below
  CancelFn cancel_;
  bool cancelable_ = false;
  std::string phase_;
  std::string message_;
};

} // namespace ordelt
