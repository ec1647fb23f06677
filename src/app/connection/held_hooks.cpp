/*
 * Keeps the connection's callbacks under one mutex and runs each from a copy taken under it, so a
 * hook may call back into this class without deadlock. A hook already copied can still run after a
 * newer one replaced it.
 */
#include "app/connection/held_hooks.hpp"

#include <utility>

namespace app::connection {

// Replaces all three, even with empty ones, which turn a hook off; the let-go notice is set apart
// and stays as it was.
void HeldHooks::set(ReceiptSender send_receipts, RetryStarter start_retry, RestStarter start_rest) {
  std::lock_guard guard(lock_);
  send_receipts_ = std::move(send_receipts);
  start_retry_ = std::move(start_retry);
  start_rest_ = std::move(start_rest);
}

bool HeldHooks::send_receipts(std::vector<OwedReceipt> receipts) const {
  ReceiptSender send;
  {
    std::lock_guard guard(lock_);
    send = send_receipts_;
  }
  if (!send) return false;
  send(std::move(receipts));
  return true;
}

bool HeldHooks::start_retry() const {
  RetryStarter start;
  {
    std::lock_guard guard(lock_);
    start = start_retry_;
  }
  if (!start) return false;
  start();
  return true;
}

bool HeldHooks::start_rest() const {
  RestStarter start;
  {
    std::lock_guard guard(lock_);
    start = start_rest_;
  }
  if (!start) return false;
  start();
  return true;
}

void HeldHooks::set_let_go(LetGoNotice notice) {
  std::lock_guard guard(lock_);
  tell_let_go_ = std::move(notice);
}

bool HeldHooks::tell_let_go(LetGo gone) const {
  LetGoNotice tell;
  {
    std::lock_guard guard(lock_);
    tell = tell_let_go_;
  }
  if (!tell) return false;
  tell(gone);
  return true;
}

}  // namespace app::connection
