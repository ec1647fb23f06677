// The registry of running local model proxies: one entry per provider, under the provider key
// (the provider's entity id as 64 lower-case hexadecimal digits). Each entry shares its proxy's
// configuration, which has a lock of its own: the registry's lock is taken first, and neither is
// held across a mesh call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"

namespace app::state {

inline constexpr const char* kProxyNotRunningText = "代理未运行";

// A proxy's changeable settings; every forwarded request reads them anew.
struct ProxyConfig {
  std::string local_token;  // empty: requests need no token
  std::string model;        // may be empty
  std::string display_name;
  std::optional<mesh::Grant> grant;  // the model-use grant sent with each call
  std::chrono::seconds timeout{30};  // one forwarded call; never below 30 s
};

// The configuration behind the proxy's own lock.
using ProxyConfigCell = base::AsyncGuarded<ProxyConfig>;

// One running proxy.
struct ProxyEntry {
  std::string provider_id;  // the provider key, as in the registry
  std::string listen;       // e.g. "127.0.0.1:18081"
  std::shared_ptr<ProxyConfigCell> config = std::make_shared<ProxyConfigCell>();
  crypto::PublicKey provider_key{};  // the provider's entity id
};

// Provider key to running proxy.
using ProxyRegistry = base::AsyncGuarded<std::map<std::string, ProxyEntry>>;

// The key under which a command's "providerId" names a proxy: an entity id (64 hexadecimal
// digits, white space around allowed) written again in lower case; any other text trimmed of
// Unicode white space with its ASCII capitals lowered, which then names no proxy.
std::string proxy_key(std::string_view provider_id);

}  // namespace app::state
