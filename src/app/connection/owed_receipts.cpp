#include "app/connection/owed_receipts.hpp"

#include <iterator>
#include <utility>

namespace app::connection {

void OwedReceipts::trim() {
  if (owed_.size() > limit_)
    owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(owed_.size() - limit_));
}

void OwedReceipts::owe(std::vector<OwedReceipt> receipts) {
  std::lock_guard guard(lock_);
  for (auto& r : receipts) owed_.push_back(std::move(r));
  trim();
}

void OwedReceipts::take_up(std::vector<OwedReceipt> receipts) {
  std::lock_guard guard(lock_);
  for (auto& r : receipts) {
    bool known = false;
    for (const auto& o : owed_) known = known || (o.sender == r.sender && o.gram_id == r.gram_id);
    if (!known) owed_.push_back(std::move(r));
  }
}

std::vector<OwedReceipt> OwedReceipts::take_all() {
  std::lock_guard guard(lock_);
  return std::exchange(owed_, {});
}

std::size_t OwedReceipts::size() const {
  std::lock_guard guard(lock_);
  return owed_.size();
}

}  // namespace app::connection
