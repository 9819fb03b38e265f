/*
 * Keeps the state of one operation slot under a mutex and decides when its cancel function may
 * run. A successful take fills the state and hands out a Slot, whose release clears it; follow,
 * cancel and stopWhenCancelable work on it in between. These three get the function from
 * claimCancel under the lock and call it after unlocking, because mu_ is not recursive and a call
 * back into the guard would otherwise deadlock.
 */
#include "engine/operation_guard.hpp"

namespace ordelt {

OperationGuard::Slot& OperationGuard::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is freed first; the source is then emptied, so its destructor frees
    // nothing.
    release();
    guard_ = std::exchange(other.guard_, nullptr);
  }
  return *this;
}

void OperationGuard::Slot::release() {
  // guard_ is cleared before the call, so a second release or the destructor does nothing.
  if (guard_) std::exchange(guard_, nullptr)->release();
}

Result<OperationGuard::Slot> OperationGuard::take(Work work, CancelFn cancel) {
  std::lock_guard lock(mu_);
  if (work_ != Work::kNone) return fail("другая операция уже выполняется");
  work_ = work;
  cancel_ = std::move(cancel);
  cancelable_ = static_cast<bool>(cancel_);
  stopping_ = false;
  stopPending_ = false;
  phase_ = "prepare";
  message_ = "Подготавливаю операцию";
  return Slot(this);
}

OperationGuard::Work OperationGuard::holder() {
  std::lock_guard lock(mu_);
  return work_;
}

void OperationGuard::release() {
  std::lock_guard lock(mu_);
  work_ = Work::kNone;
  cancel_ = nullptr;
  cancelable_ = false;
  stopping_ = false;
  stopPending_ = false;
  phase_.clear();
  message_.clear();
}

bool OperationGuard::follow(const OperationState& state) {
  CancelFn deferred;
  {
    std::lock_guard lock(mu_);
    if (work_ != Work::kDeviceOperation) return false;
    // Once stopping_ is set, a later phase cannot make the operation cancelable again, so the
    // function is not claimed twice.
    cancelable_ = state.cancelable && static_cast<bool>(cancel_) && !stopping_;
    phase_ = state.phase;
    message_ = state.message;
    if (stopPending_) deferred = claimCancel();
  }
  // A stop that waited for the erase or write to end is carried out now, before the phase's
  // first step.
  if (deferred) deferred();
  return true;
}

CancelFn OperationGuard::claimCancel() {
  if (!cancel_ || !cancelable_) return nullptr;
  cancelable_ = false;
  stopping_ = true;
  stopPending_ = false;
  // Returns a copy and leaves cancel_ set, so later requests are answered as already stopping, not
  // as no operation.
  return cancel_;
}

Status OperationGuard::cancel() {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) return Error("активная операция не найдена");
    if (stopping_) return Error(kAlreadyStopping);
    cancel = claimCancel();
    if (!cancel) return Error("отмена недоступна: " + (message_.empty() ? phase_ : message_));
  }
  cancel();
  return std::nullopt;
}

Result<std::string> OperationGuard::stopWhenCancelable() {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) return fail("активная операция не найдена");
    if (stopping_) return std::string(kAlreadyStopping);
    cancel = claimCancel();
    if (!cancel) {
      stopPending_ = true;
      return "Операцию сейчас нельзя прервать, дождитесь её завершения (отмена недоступна: " +
             (message_.empty() ? phase_ : message_) + ")";
    }
  }
  cancel();
  return std::string(kCancelling);
}

} // namespace ordelt
