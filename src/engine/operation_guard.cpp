#include "engine/operation_guard.hpp"

namespace ordelt {

OperationGuard::Slot& OperationGuard::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::exchange(other.guard_, nullptr);
  }
  return *this;
}

void OperationGuard::Slot::release() {
  if (guard_) std::exchange(guard_, nullptr)->release();
}

Result<OperationGuard::Slot> OperationGuard::take(Work work, CancelFn cancel) {
  std::lock_guard lock(mu_);
  if (work_ != Work::kNone) return fail("другая операция уже выполняется");
  work_ = work;
  cancel_ = std::move(cancel);
  cancelable_ = static_cast<bool>(cancel_);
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
  phase_.clear();
  message_.clear();
}

bool OperationGuard::follow(const OperationState& state) {
  std::lock_guard lock(mu_);
  if (work_ != Work::kDeviceOperation) return false;
  cancelable_ = state.cancelable && static_cast<bool>(cancel_);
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
    cancelable_ = false;
    cancel = cancel_;
  }
  cancel();
  return std::nullopt;
}

} // namespace ordelt
