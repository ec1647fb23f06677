// The registry of running local model proxies: one entry per provider, under the provider key
// (the provider's entity id as 64 lower-case hexadecimal digits). Each entry shares its proxy's
// configuration and statistics, which have locks of their own. Beside it, the proxies stopped by
// their command whose servers may still be answering requests. Locks are taken in the order
// registry, stopped proxies, configuration, statistics, and none is held across a mesh call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"

namespace app::state {

inline constexpr const char* kProxyNotRunningText = "代理未运行";

// The token that local clients must present (empty: requests need no token). It is read without
// the configuration's lock: the proxy's server judges each request's head by it at once, before
// it reads anything of the body. The configuration holds it; the routes share it.
class LocalToken {
 public:
  std::string get() const;
  void set(std::string token);

 private:
  mutable std::mutex token_lock_;  // guards token_
  std::string token_;
};

// A proxy's changeable settings; every forwarded request reads them anew.
struct ProxyConfig {
  // Set once the proxy starts and changed in place, never replaced.
  std::shared_ptr<LocalToken> local_token = std::make_shared<LocalToken>();
  std::string model;  // may be empty
  std::string display_name;
  std::optional<mesh::Grant> grant;  // the model-use grant sent with each call
  std::chrono::seconds timeout{30};  // one forwarded call; never below 30 s
};

// The configuration behind the proxy's own lock.
using ProxyConfigCell = base::AsyncGuarded<ProxyConfig>;

// One request as the proxy's log keeps it.
struct ProxyRequestLog {
  std::uint64_t ts_ms = 0;
  std::string path;
  bool ok = false;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::string error;
};

inline constexpr std::size_t kProxyLogCapacity = 80;

// A proxy's counters (saturating) and its log of the last kProxyLogCapacity requests.
struct ProxyStats {
  std::string last_error;
  std::deque<ProxyRequestLog> recent;  // oldest first
  std::uint64_t started_at_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t success = 0;
  std::uint64_t errors = 0;
  std::uint64_t auth_fails = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t last_latency_ms = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t last_error_at_ms = 0;
  std::uint64_t last_ok_at_ms = 0;
  std::uint32_t in_flight = 0;
};

using ProxyStatsCell = base::AsyncGuarded<ProxyStats>;

// a + b, or the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Appends `entry`, dropping the oldest when the log is full.
void push_capped_80(ProxyStats& stats, ProxyRequestLog entry);

// Empties the log and the last error and zeroes the counters; the start time and the requests
// in flight stay.
void clear_proxy_stats(ProxyStats& stats);

// The proxy's server as the registry holds it.
class ProxyServerControl {
 public:
  virtual ~ProxyServerControl() = default;
  // Stops accepting and lets requests in progress finish; the server's task then neither
  // unregisters the proxy nor announces its end (the stopper does both). Resumes once the
  // listener is closed, so that the address may be taken again at once.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Resolves once the server's task has ended, after which nothing of the proxy runs on the
  // application's runtime any more. A stop whose requests in progress do not end within a few
  // seconds is made an abort.
  virtual boost::asio::awaitable<void> ended() = 0;
};

// One running proxy.
struct ProxyEntry {
  std::string provider_id;  // the provider key, as in the registry
  std::string listen;       // e.g. "127.0.0.1:18081"
  std::shared_ptr<ProxyConfigCell> config = std::make_shared<ProxyConfigCell>();
  std::shared_ptr<ProxyStatsCell> stats = std::make_shared<ProxyStatsCell>();
  std::shared_ptr<ProxyServerControl> server;  // empty in tests that insert entries by hand
  crypto::PublicKey provider_key{};            // the provider's entity id
  std::uint64_t instance = 0;                  // tells a proxy from a later one of the provider
};

// Provider key to running proxy.
using ProxyRegistry = base::AsyncGuarded<std::map<std::string, ProxyEntry>>;

// The servers of proxies stopped by their command, until each one's task has ended (its task holds
// it until then): their requests in progress still run on the application's runtime, so whoever
// stops the runtime waits for them as for the running proxies.
using StoppedProxies = base::AsyncGuarded<std::vector<std::weak_ptr<ProxyServerControl>>>;

// The key under which a command's "providerId" names a proxy: an entity id (64 hexadecimal
// digits, white space around allowed) written again in lower case; any other text trimmed of
// Unicode white space with its ASCII capitals lowered, which then names no proxy.
std::string proxy_key(std::string_view provider_id);

}  // namespace app::state
