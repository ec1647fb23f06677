// What the connection that serves the hold (HeldMessages) gives it: how receipts that came due go
// out, how the retry of what waits for the disk starts, and how the rest task that gives the
// journal's log back starts. Each new connection gives its own; without them nothing starts.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "app/connection/owed_receipts.hpp"

namespace app::connection {

// Sends receipts that came due (on the runtime; must not block); what it cannot send it gives back
// to the hold, owed.
using ReceiptSender = std::function<void(std::vector<OwedReceipt>)>;
// Starts the task that retries the waiting events until none waits and the page refuses nothing.
using RetryStarter = std::function<void()>;
// Starts the task that gives the journal's log back at rest once nothing is held.
using RestStarter = std::function<void()>;

// Messages the hold let go past its bounds, unstored: `messages` of them, `disk_full` when the
// disk refused at least one (it was never kept anywhere: the sender's receipt never went out),
// else the page had not stored them.
// `total`: how many the hold let go since its identity's connect, these included (a page that
// starts later is told it).
struct LetGo {
  std::size_t messages = 0;
  bool disk_full = false;
  std::size_t total = 0;
};
// Tells the user at once (on any thread; must not block).
using LetGoNotice = std::function<void(LetGo)>;

class HeldHooks {
 public:
  void set(ReceiptSender send_receipts, RetryStarter start_retry, RestStarter start_rest);
  // Each answers false when the connection gave no such hook (nothing was done).
  bool send_receipts(std::vector<OwedReceipt> receipts) const;
  bool start_retry() const;
  bool start_rest() const;
  // How messages let go are told; the connection that serves the hold gives it.
  void set_let_go(LetGoNotice notice);
  bool tell_let_go(LetGo gone) const;

 private:
  mutable std::mutex lock_;  // guards the hooks; taken alone (a hook runs after it is let go)
  ReceiptSender send_receipts_;
  RetryStarter start_retry_;
  RestStarter start_rest_;
  LetGoNotice tell_let_go_;
};

}  // namespace app::connection
