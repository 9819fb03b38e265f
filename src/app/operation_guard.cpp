/*
 * A non-empty cancel_ is what marks the slot as taken, so the methods here test or set that
 * function under mu_ and keep no separate flag for it.
 */
#include "app/operation_guard.hpp"

namespace ordelt {

Status OperationGuard::take(CancelFn cancel) {
  std::lock_guard lock(mu_);
  if (cancel_) return Error("другая операция уже выполняется");
  cancel_ = std::move(cancel);
  cancelable_ = true;
  phase_ = "prepare";
  message_ = "Подготавливаю операцию";
  return std::nullopt;
}

void OperationGuard::release() {
  std::lock_guard lock(mu_);
  cancel_ = nullptr;
  cancelable_ = false;
  phase_.clear();
  message_.clear();
}

bool OperationGuard::taken() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(cancel_);
}

bool OperationGuard::follow(const OperationState& state) {
  std::lock_guard lock(mu_);
  if (!cancel_) return false;
  cancelable_ = state.cancelable;
  phase_ = state.phase;
  message_ = state.message;
  return true;
}

Status OperationGuard::cancel() {
  CancelFn cancel;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) return Error("активная операция не найдена");
    if (!cancelable_) return Error("отмена недоступна: " + (message_.empty() ? phase_ : message_));
    // Cleared before the call, so another request is refused until follow reports a cancelable
    // phase. Calling a copy after mu_ is released lets the function use the guard without
    // deadlocking.
    cancelable_ = false;
    cancel = cancel_;
  }
  cancel();
  return std::nullopt;
}

} // namespace ordelt
