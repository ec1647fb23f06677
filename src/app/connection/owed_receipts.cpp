/*
 * A bounded, mutex-guarded list of receipts, appended at the back and trimmed at the front, which
 * take_all empties in one step.
 */
#include "app/connection/owed_receipts.hpp"

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace app::connection {

void OwedReceipts::trim() {
  // With a limit of 3 and 5 owed, the first 2 go.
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
  std::set<std::pair<std::string, std::uint64_t>> known;
  for (const auto& o : owed_) known.emplace(o.sender, o.gram_id);
  // The set grows as it goes, so repeats within `receipts` are dropped too, not just those already
  // owed.
  for (auto& r : receipts)
    if (known.emplace(r.sender, r.gram_id).second) owed_.push_back(std::move(r));
  trim();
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
