// The receipts the senders of kept messages are owed and that no connection has sent yet: owed
// until one sends them, bounded as the hold is (the oldest go first).
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "app/local_store/inbox_journal.hpp"

namespace app::connection {

// The receipt a message's sender is owed: the received frame's sender bytes and gram id, as the
// journal keeps it.
using OwedReceipt = local_store::InboxJournal::Owed;

class OwedReceipts {
 public:
  explicit OwedReceipts(std::size_t limit) : limit_(limit) {}

  // Owed from now on; the newest `limit` stay.
  void owe(std::vector<OwedReceipt> receipts);
  // Receipts an earlier run owed (what its journal kept): those not owed already are owed too.
  void take_up(std::vector<OwedReceipt> receipts);
  // All that is owed, oldest first; owed no longer here.
  std::vector<OwedReceipt> take_all();
  std::size_t size() const;

 private:
  void trim();  // under lock_

  const std::size_t limit_;
  mutable std::mutex lock_;  // guards owed_; taken alone
  std::vector<OwedReceipt> owed_;
};

}  // namespace app::connection
