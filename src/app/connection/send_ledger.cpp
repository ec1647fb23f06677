/*
 * Records each send under its local id and lets callers wait for the result of one still running.
 * start has to come before finish, which ignores an unknown id. Only finished sends are counted
 * against the limit and forgotten; a running one stays.
 */
#include "app/connection/send_ledger.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace app::connection {

void SendLedger::start(const std::string& local_id) {
  std::lock_guard guard(sends_lock_);
  Entry& entry = sends_[local_id];
  // Running again: it is forgotten only once this send has finished too.
  if (entry.place) done_order_.erase(*entry.place);
  entry.place.reset();
  entry.done = false;
}

void SendLedger::finish(const std::string& local_id, const base::Result<std::uint64_t>& outcome) {
  std::vector<std::shared_ptr<base::WakeSignal>> waiters;
  {
    std::lock_guard guard(sends_lock_);
    auto it = sends_.find(local_id);
    if (it == sends_.end()) return;
    Entry& entry = it->second;
    entry.done = true;
    entry.result = outcome;
    waiters.swap(entry.waiters);
    if (entry.place) done_order_.erase(*entry.place);
    entry.place = done_order_.insert(done_order_.end(), local_id);
    // With kept_ at 2, finishing a, b and c forgets a.
    while (done_order_.size() > kept_) {
      sends_.erase(done_order_.front());
      done_order_.pop_front();
    }
  }
  // Notified after the lock is released, since a woken waiter takes it again.
  for (auto& waiter : waiters) waiter->notify();
}

boost::asio::awaitable<std::optional<base::Result<std::uint64_t>>> SendLedger::outcome(std::string local_id) {
  auto wake = std::make_shared<base::WakeSignal>(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard guard(sends_lock_);
      auto it = sends_.find(local_id);
      if (it == sends_.end()) co_return std::nullopt;
      if (it->second.done) co_return it->second.result;
      // Finishing empties the list, so a waiter that wakes to find the send started again has to
      // register anew.
      if (std::find(it->second.waiters.begin(), it->second.waiters.end(), wake) == it->second.waiters.end())
        it->second.waiters.push_back(wake);
    }
    co_await wake->wait();
  }
}

}  // namespace app::connection
