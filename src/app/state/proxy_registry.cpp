/*
 * Supplies the helpers around the proxy registry: the normalised key, the locked token, and the
 * upkeep of a proxy's statistics. The statistics functions take no lock themselves, so the caller
 * must hold the cell's guard.
 */
#include "app/state/proxy_registry.hpp"

#include <cstdint>

#include "app/connection/text_rules.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"

namespace app::state {

std::string proxy_key(std::string_view provider_id) {
  if (auto id = parse_entity_id(provider_id)) return base::hex_encode(*id);
  std::string key(connection::trim_unicode(provider_id));
  for (char& c : key) {
    // Only ASCII capitals change; bytes of multi-byte characters fall outside the range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace app::state

namespace app::state {

std::string LocalToken::get() const {
  std::lock_guard held(token_lock_);
  // Copies the text while the lock is held, so a concurrent set cannot change what the caller
  // reads.
  return token_;
}

void LocalToken::set(std::string token) {
  std::lock_guard held(token_lock_);
  token_ = std::move(token);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: UINT64_MAX + 1
  // gives 0, which is below a, so UINT64_MAX is returned.
  return sum < a ? UINT64_MAX : sum;
}

void push_capped_80(ProxyStats& stats, ProxyRequestLog entry) {
  while (stats.recent.size() >= kProxyLogCapacity) stats.recent.pop_front();
  stats.recent.push_back(std::move(entry));
}

void clear_proxy_stats(ProxyStats& stats) {
  stats.recent.clear();
  stats.last_error.clear();
  stats.requests = 0;
  stats.success = 0;
  stats.errors = 0;
  stats.auth_fails = 0;
  stats.total_latency_ms = 0;
  stats.last_latency_ms = 0;
  stats.bytes_in = 0;
  stats.bytes_out = 0;
  stats.last_error_at_ms = 0;
  stats.last_ok_at_ms = 0;
}

}  // namespace app::state
