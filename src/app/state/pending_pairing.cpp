/*
 * Keeps the state of pairings under way, with one mutex for the single outgoing record and another
 * for the registry of incoming requests. Every path that drops the outgoing record goes through
 * one release function, so the wiping happens in one place. Registry entries leave by approval,
 * removal or expiry; time is passed in by the caller, and expiry is noticed only when an insertion
 * or an approval looks.
 */
#include "app/state/pending_pairing.hpp"

#include "base/text_filters.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

void release_pending_pairing(std::optional<OutgoingPairing>& slot) {
  if (!slot) return;
  crypto::wipe(slot->exchange_secret.writable());
  crypto::wipe(slot->device_secret.writable());
  if (slot->key) crypto::wipe(slot->key->writable());
  for (auto& candidate : slot->candidates) {
    crypto::wipe(candidate.key.writable());
    crypto::wipe(candidate.grant);
  }
  // Destroys the record only after the wipes above, since the key buffers are out of reach
  // afterwards.
  slot.reset();
}

OutgoingPairing* OutgoingPairingSlot::Access::find(std::string_view rid) {
  if (!*record_ || (*record_)->rid != rid) return nullptr;
  return &**record_;
}

// Takes no lock, so the slot must outlive every Access, which refers to its mutex and record.
OutgoingPairingSlot::~OutgoingPairingSlot() { release_pending_pairing(record_); }

// The mutex is not recursive: a thread that still holds an Access must not call this, take or
// clear.
void OutgoingPairingSlot::replace(OutgoingPairing pairing) {
  std::lock_guard guard(record_lock_);
  release_pending_pairing(record_);
  record_.emplace(std::move(pairing));
}

bool OutgoingPairingSlot::take(std::string_view rid) {
  std::lock_guard guard(record_lock_);
  if (!record_ || record_->rid != rid) return false;
  release_pending_pairing(record_);
  return true;
}

void OutgoingPairingSlot::clear() {
  std::lock_guard guard(record_lock_);
  release_pending_pairing(record_);
}

bool pending_is_live(std::uint64_t created_ms, std::uint64_t now_ms) {
  // Signed arithmetic keeps the lower bound meaningful for small times: with now at 100000 it is
  // -200000, where unsigned subtraction would wrap to a huge value.
  const auto created = static_cast<std::int64_t>(created_ms);
  const auto now = static_cast<std::int64_t>(now_ms);
  // Both ends are included: with now at 1000000, creation times from 700000 to 1060000 are live.
  return created >= now - kRequestMaxAgeMs && created <= now + kRequestMaxAheadMs;
}

base::Status PairRequestRegistry::insert(const std::string& rid, PendingPairing entry, std::uint64_t now_ms) {
  std::lock_guard guard(entries_lock_);
  // Purging comes first so that expired requests neither use up one of the four places nor block
  // their id.
  std::erase_if(entries_,
                [now_ms](const auto& item) { return !pending_is_live(item.second.created_ms, now_ms); });
  if (entries_.contains(rid)) return base::fail(kDuplicateRequestText, base::ErrorKind::InvalidInput);
  if (entries_.size() >= kMaxPendingRequests)
    return base::fail(kTooManyRequestsText, base::ErrorKind::InvalidInput);
  entries_.emplace(rid, std::move(entry));
  return {};
}

base::Result<PendingPairing> PairRequestRegistry::take_for_approval(const std::string& rid,
                                                                    std::string_view typed_sas,
                                                                    std::uint64_t now_ms,
                                                                    std::optional<PendingPairing>* expired) {
  std::lock_guard guard(entries_lock_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return base::fail(kRequestGoneText, base::ErrorKind::NotFound);
  if (!pending_is_live(it->second.created_ms, now_ms)) {
    // Moved out before the erase, which destroys the entry.
    if (expired != nullptr) expired->emplace(std::move(it->second));
    entries_.erase(it);
    return base::fail(kRequestExpiredText, base::ErrorKind::InvalidInput);
  }
  // Only digits count, so "123 456" matches "123456". A mismatch returns before the entry is
  // touched, so the user can type again.
  if (base::keep_ascii_digits(it->second.sas) != base::keep_ascii_digits(typed_sas)) {
    return base::fail(kSasMismatchText, base::ErrorKind::InvalidInput);
  }
  PendingPairing entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::optional<PendingPairing> PairRequestRegistry::remove(const std::string& rid) {
  std::lock_guard guard(entries_lock_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::nullopt;
  PendingPairing entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::size_t PairRequestRegistry::size() const {
  std::lock_guard guard(entries_lock_);
  return entries_.size();
}

}  // namespace app::state
