/*
 * Decides whether a call may go on: a stateless grant check that returns its first refusal, and a
 * token counter that starts over when the UTC day changes.
 */
#include "gateway/gateway_policy.hpp"

#include <limits>

#include "base/bytes.hpp"
#include "mesh/signed_payload.hpp"

namespace gateway {

std::optional<std::string_view> grant_refusal(const mesh::Grant* grant, const p2p::NodeId& own,
                                              const p2p::NodeId& caller, std::uint64_t now_secs) {
  if (grant == nullptr) return kGrantRequiredText;
  // Comes before audience and expiry, so those two refusals are given only for a grant whose
  // signature verifies.
  if (grant->issuer() != base::as_text(own) || grant->action() != kGrantAction ||
      grant->resource() != kGrantResource || !mesh::verify_grant_signature(*grant)) {
    return kGrantInvalidText;
  }
  if (grant->audience() != base::as_text(caller)) return kGrantAudienceText;
  // An expiry equal to now is already past: 1000 at second 1000 is refused.
  if (grant->expires() != 0 && grant->expires() <= now_secs) return kGrantExpiredText;
  return std::nullopt;
}

void TokenBudget::roll(std::int64_t now_ms) {
  constexpr std::int64_t kDayMs = 86400000;
  const std::int64_t day = now_ms < 0 ? 0 : now_ms / kDayMs;
  if (day != day_) {
    day_ = day;
    used_ = 0;
  }
}

bool TokenBudget::exhausted(std::int64_t now_ms) {
  if (limit_ == 0) return false;
  std::lock_guard lock(budget_lock);
  roll(now_ms);
  return used_ >= limit_;
}

void TokenBudget::spend(std::uint64_t tokens, std::int64_t now_ms) {
  std::lock_guard lock(budget_lock);
  roll(now_ms);
  // Saturates, since a wrapped sum would make a spent budget look unused.
  used_ = tokens > std::numeric_limits<std::uint64_t>::max() - used_
              ? std::numeric_limits<std::uint64_t>::max()
              : used_ + tokens;
}

}  // namespace gateway
