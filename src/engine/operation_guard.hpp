#pragma once
// The one operation slot of an engine: at most one device operation or support archive at a
// time, and the one decision whether the operation may be cancelled now. The engine takes it for
// a caller that holds none; the window's App and the command line take it themselves before
// their preparations, so that a second request is refused before it has done anything, and
// their stop requests ask it, so a phase the engine marks as not cancelable (erase, write,
// finish) is refused the same way wherever the request comes from.
//
// Threads: every member may be called from any thread. The guard's lock is held only to read
// or change its members, never while the cancel function runs.

#include "core/cancel_token.hpp"
#include "core/error.hpp"
#include "engine/types.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace ordelt {

class OperationGuard {
 public:
  enum class Work { kNone, kDeviceOperation, kSupportArchive };

  // Proof of the slot, freed when it ends. Move-only; the guard must outlive it.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    // Frees the slot now; the cancel function is no longer called.
    void release();
    bool heldOn(const OperationGuard& guard) const { return guard_ == &guard; }

   private:
    friend class OperationGuard;
    explicit Slot(OperationGuard* guard) : guard_(guard) {}
    OperationGuard* guard_ = nullptr;
  };

  OperationGuard() = default;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;

  // Takes the slot for `work`, in the "prepare" phase; cancelable when `cancel` is given (the
  // support archive passes none: the user cannot stop the packing). "другая операция уже
  // выполняется" when the slot is taken.
  Result<Slot> take(Work work, CancelFn cancel);
  Work holder();

  // Follows the engine's phase (its state callback). False, with nothing changed, unless a
  // device operation holds the slot.
  bool follow(const OperationState& state);

  // Cancels the operation if its phase allows it now. "активная операция не найдена" when no
  // cancelable work holds the slot; "отмена недоступна: " followed by the phase's message (its
  // name when the message is empty) when the phase refuses; kAlreadyStopping once the operation
  // has been cancelled.
  Status cancel();

  // A request to end the program (a stop signal, the page's end): cancels as `cancel` does
  // where the phase allows it. A phase that refuses (erase, write) runs to its end and the
  // request is carried out at the first phase after it that may be cancelled, so a complete
  // write is never cut and its read-back and start check do not run for a page that is gone.
  // The line that tells the person what happens: kCancelling, kAlreadyStopping, or
  // "Операцию сейчас нельзя прервать, дождитесь её завершения (" and the refusal of `cancel`
  // ")". Fails as `cancel` does when no cancelable work holds the slot.
  Result<std::string> stopWhenCancelable();

  static constexpr const char* kCancelling = "Отменяю операцию безопасным способом";
  static constexpr const char* kAlreadyStopping =
      "Операция уже отменяется, дождитесь её завершения";

 private:
  void release();
  // Takes the cancel function for a stop that may happen now; empty when it may not. Under mu_.
  CancelFn claimCancel();

  std::mutex mu_; // guards the seven members below
  Work work_ = Work::kNone;
  CancelFn cancel_;
  bool cancelable_ = false;
  bool stopping_ = false;    // the operation has been cancelled
  bool stopPending_ = false; // cancel at the first phase that allows it
  std::string phase_;
  std::string message_;
};

} // namespace ordelt
