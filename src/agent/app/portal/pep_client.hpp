// The data-authorisation enforcement point: whether an identity holds one of five capabilities,
// answered from a cache of the service's decisions without ever waiting for the network.
//
// Cache. Decisions are keyed by (user, capability) only: tenant and roles are not part of the key,
// so users never see each other's decisions and a user whose roles change keeps the old ones until
// they age. Ages are whole seconds of the monotonic clock: fresh below 300, stale from 300 to 599
// (served while a refresh runs), expired from 600 (the fallback is served while a refresh runs). A
// key without a decision gets the fallback (the negation of `fail_closed`) at once.
//
// Refresh. A check on a stale, expired or absent key starts one background refresh on the runtime
// (at most one per key at a time); without a runtime none starts and a later check tries again. A
// failed decision is stored as the fallback, fresh, so a service that is down is asked again only
// after 300 seconds.
//
// Locks. "pep cache" guards the decisions and "pep refresh lock" the keys being refreshed; each is
// held for one lookup, insertion or removal, never both at once and never across network I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/portal/data_auth_endpoint.hpp"
#include "agent/core/guards.hpp"
#include "net/http_client.hpp"

namespace agent::app {

// In warm-up order; every other capability is allowed without a look-up.
inline constexpr std::array<std::string_view, 5> kGatedCapabilities = {"flow:write", "onto:write",
                                                                       "report:write", "exec", "fs:write"};
inline constexpr std::chrono::seconds kPepFreshAge{300};
inline constexpr std::chrono::seconds kPepExpiredAge{600};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct PepDecision {
  bool allowed = false;
  std::chrono::steady_clock::time_point recorded_at;
};

// A handle: copies share the configuration, the cache and the refresh set.
class PepClient {
 public:
  struct Options {
    DataAuthConfig config;
    bool fail_closed = true;
    // The application client (shared_http_client), bound to `runtime`.
    std::shared_ptr<net::HttpClient> client;
    // Where refreshes run; none: no refresh is ever started.
    std::optional<boost::asio::any_io_executor> runtime;
    MonotonicClock clock;  // steady_clock::now when empty
  };

  explicit PepClient(Options options);

  const DataAuthConfig& config() const;
  bool fail_closed() const;
  bool fallback() const { return !fail_closed(); }
  const std::shared_ptr<net::HttpClient>& http_client() const;
  std::chrono::steady_clock::time_point now() const;

  // Under "pep cache".
  std::optional<PepDecision> cached(std::string_view user, std::string_view capability) const;
  void store(std::string_view user, std::string_view capability, bool allowed) const;
  // Under "pep refresh lock": true when the key was not being refreshed and now is.
  bool begin_refresh(std::string_view user, std::string_view capability) const;
  void end_refresh(std::string_view user, std::string_view capability) const;
  bool refreshing(std::string_view user, std::string_view capability) const;

  const std::optional<boost::asio::any_io_executor>& runtime() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The handle the application builder keeps.
using DataAuthClient = PepClient;

// The endpoint from the base URL (trailing slashes removed) with this tenant and user and no API key;
// an empty cache and refresh set; the fallback is denial when `deny_on_failure`.
PepClient dataauth_client_new(std::string base_url, std::string tenant, std::string user,
                              bool deny_on_failure, std::shared_ptr<net::HttpClient> client,
                              std::optional<boost::asio::any_io_executor> runtime, MonotonicClock clock = {});

// Synchronous, from any thread; never performs network I/O.
bool pep_check(const PepClient& pep, const CallerIdentity& identity, std::string_view capability);

// Asks the service about one key and stores the decision (the fallback on failure), then ends the
// key's refresh.
boost::asio::awaitable<void> pep_refresh_task(PepClient pep, CallerIdentity identity, std::string capability);

// Stores a decision for each gated capability, one after the other; the refresh set is not touched.
boost::asio::awaitable<void> pep_cache_warm_up(PepClient pep, CallerIdentity identity);

}  // namespace agent::app
