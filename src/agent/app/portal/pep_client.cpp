/*
 * Answers capability checks without waiting, from a cache that coroutines fill. When an entry is
 * missing or no longer fresh, pep_check marks the key as refreshing and spawns pep_refresh_task,
 * whose result serves later checks. pep_cache_warm_up fills the cache for one user in advance. The
 * coroutines take their PepClient by value, and copies share one State, so what they store is seen
 * by the client that started them.
 */
#include "agent/app/portal/pep_client.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "agent/app/portal/data_auth_decide.hpp"
#include "base/background.hpp"

namespace agent::app {

namespace pep_client_detail {

using PepKey = std::pair<std::string, std::string>;  // (user, capability)

PepKey key_of(std::string_view user, std::string_view capability) {
  return PepKey{std::string(user), std::string(capability)};
}

bool gated(std::string_view capability) {
  return std::find(kGatedCapabilities.begin(), kGatedCapabilities.end(), capability) !=
         kGatedCapabilities.end();
}

}  // namespace pep_client_detail

namespace pep_detail = pep_client_detail;

// The two locks are never nested: each method takes just one of them, so no lock order has to be
// kept.
struct PepClient::State {
  Options options;
  mutable std::mutex cache_lock;  // "pep cache": guards cache
  std::map<pep_detail::PepKey, PepDecision> cache;
  mutable std::mutex refresh_lock;  // "pep refresh lock": guards refreshing
  std::set<pep_detail::PepKey> refreshing;
};

PepClient::PepClient(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

const DataAuthConfig& PepClient::config() const { return state_->options.config; }
bool PepClient::fail_closed() const { return state_->options.fail_closed; }
const std::shared_ptr<net::HttpClient>& PepClient::http_client() const { return state_->options.client; }
const std::optional<boost::asio::any_io_executor>& PepClient::runtime() const {
  return state_->options.runtime;
}

// Ages are differences between two readings of this clock, so store and pep_check must both go
// through it.
std::chrono::steady_clock::time_point PepClient::now() const {
  return state_->options.clock ? state_->options.clock() : std::chrono::steady_clock::now();
}

std::optional<PepDecision> PepClient::cached(std::string_view user, std::string_view capability) const {
  std::lock_guard held(state_->cache_lock);
  const auto it = state_->cache.find(pep_detail::key_of(user, capability));
  if (it == state_->cache.end()) return std::nullopt;
  return it->second;
}

void PepClient::store(std::string_view user, std::string_view capability, bool allowed) const {
  // The time is read before the lock is taken, so an injected clock never runs under the cache
  // lock.
  const PepDecision decision{allowed, now()};
  std::lock_guard held(state_->cache_lock);
  state_->cache.insert_or_assign(pep_detail::key_of(user, capability), decision);
}

bool PepClient::begin_refresh(std::string_view user, std::string_view capability) const {
  std::lock_guard held(state_->refresh_lock);
  // True only for the caller that adds the key. That caller must see to a matching end_refresh, or
  // the key is never refreshed again.
  return state_->refreshing.insert(pep_detail::key_of(user, capability)).second;
}

void PepClient::end_refresh(std::string_view user, std::string_view capability) const {
  std::lock_guard held(state_->refresh_lock);
  state_->refreshing.erase(pep_detail::key_of(user, capability));
}

bool PepClient::refreshing(std::string_view user, std::string_view capability) const {
  std::lock_guard held(state_->refresh_lock);
  return state_->refreshing.contains(pep_detail::key_of(user, capability));
}

PepClient dataauth_client_new(std::string base_url, std::string tenant, std::string user,
                              bool deny_on_failure, std::shared_ptr<net::HttpClient> client,
                              std::optional<boost::asio::any_io_executor> runtime, MonotonicClock clock) {
  PepClient::Options options;
  // Used for its trimming of trailing slashes; its default tenant and user are overwritten just
  // below.
  options.config = dataauth_settings_from_base_url(std::move(base_url));
  options.config.tenant = std::move(tenant);
  options.config.user = std::move(user);
  options.fail_closed = deny_on_failure;
  options.client = std::move(client);
  options.runtime = std::move(runtime);
  options.clock = std::move(clock);
  return PepClient(std::move(options));
}

// An ungated capability is allowed without a request. For a gated one, an entry younger than
// kPepFreshAge is returned as it is; an older one triggers a refresh but still answers until
// kPepExpiredAge; after that, or with no entry, the fallback answers.
bool pep_check(const PepClient& pep, const CallerIdentity& identity, std::string_view capability) {
  if (!pep_detail::gated(capability)) return true;
  const std::optional<PepDecision> entry = pep.cached(identity.user, capability);
  // The maximum age stands in for a missing entry; the `entry` tests keep it from being read as a
  // decision.
  const auto age = entry ? pep.now() - entry->recorded_at : std::chrono::steady_clock::duration::max();
  if (entry && age < kPepFreshAge) return entry->allowed;
  // While one refresh of this key is running, other checks skip this block and answer at once from
  // the old entry or the fallback.
  if (pep.begin_refresh(identity.user, capability)) {
    if (pep.runtime()) {
      base::spawn_detached(*pep.runtime(), "pep refresh",
                           pep_refresh_task(pep, identity, std::string(capability)));
    } else {
      // Without an executor nothing will run the task that clears the mark, so it is withdrawn
      // here.
      pep.end_refresh(identity.user, capability);
    }
  }
  if (entry && age < kPepExpiredAge) return entry->allowed;
  return pep.fallback();
}

// Taken by value because the detached task can outlive the check that spawned it and that check's
// arguments.
boost::asio::awaitable<void> pep_refresh_task(PepClient pep, CallerIdentity identity,
                                              std::string capability) {
  ResourceClass resource = dataauth_action_class(capability);
  std::shared_ptr<net::HttpClient> client = pep.http_client();
  DataAuthConfig config = pep.config();
  // A copy is given away since identity.user is still needed as the cache key after the wait.
  CallerIdentity asking = identity;
  const std::optional<bool> decided =
      co_await dataauth_decide(std::move(client), std::move(config), std::move(asking), std::move(resource));
  // A failure is stored like a decision, with a new time: it replaces the earlier answer, and the
  // service is not asked again until kPepFreshAge has passed.
  pep.store(identity.user, capability, decided.value_or(pep.fallback()));
  // Cleared only after the store; the other way round, a check in between could still find the old
  // entry and start a second request.
  pep.end_refresh(identity.user, capability);
}

// Sets no refreshing marks, so a concurrent pep_check may send its own request for the same key;
// whichever stores last wins.
boost::asio::awaitable<void> pep_cache_warm_up(PepClient pep, CallerIdentity identity) {
  for (const std::string_view capability : kGatedCapabilities) {
    ResourceClass resource = dataauth_action_class(capability);
    std::shared_ptr<net::HttpClient> client = pep.http_client();
    DataAuthConfig config = pep.config();
    CallerIdentity asking = identity;
    const std::optional<bool> decided = co_await dataauth_decide(std::move(client), std::move(config),
                                                                 std::move(asking), std::move(resource));
    pep.store(identity.user, capability, decided.value_or(pep.fallback()));
  }
}

}  // namespace agent::app
