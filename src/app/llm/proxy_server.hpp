// The local model proxies: one OpenAI-compatible HTTP server per provider on 127.0.0.1 (the first
// free port of 18081..18100 unless an address is given) that checks a local token, answers a
// health route and a model list, and forwards chat completions to the provider as model.infer
// calls over the mesh (proxy_chat.hpp). Requests that name the proxy by another host, and browser
// requests from origins other than loopback or the user's list, are refused (proxy_access.hpp);
// every request is judged on its head, and a body without the token is never read (proxy_gate.hpp).
// Each proxy keeps its settings and statistics in its registry entry; its routes hold their own
// shares of both, never the registry's lock. Each proxy's server runs on a thread of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "app/llm/proxy_records.hpp"
#include "app/state/app_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace net {
struct HttpRequest;
struct HttpResponse;
class HttpHeaders;
}  // namespace net

namespace app::llm {

inline constexpr std::uint16_t kFirstProxyPort = 18081;
inline constexpr std::uint16_t kLastProxyPort = 18100;
inline constexpr std::uint64_t kMinProxyTimeoutSecs = 30;
// A client has this long to send a whole request head; a kept-alive one as long between requests.
inline constexpr std::chrono::seconds kProxyHeadTimeout{10};
// Open connections per proxy; past it, the longest-idle connection makes room.
inline constexpr std::size_t kMaxProxyConnections = 256;

inline constexpr const char* kProxyRunningText = "该模型的代理已在运行";
inline constexpr const char* kProxyLostText = "代理启动后丢失";
inline constexpr const char* kNoFreePortText = "18081–18100 无可用端口";

// Where a proxy started without an address looks for a free port, the first free one taken.
struct ProxyPorts {
  std::uint16_t first = kFirstProxyPort;
  std::uint16_t last = kLastProxyPort;
};
inline constexpr const char* kPublicNeedsTokenText = "监听非本机地址时须设置非默认 Token";
inline constexpr const char* kInvalidLocalToken = "invalid local token";
inline constexpr const char* kLoggedModelsPath = "/v1/models";
inline constexpr const char* kLoggedChatPath = "/v1/chat/completions";

// Sends an event to the page; callable from any thread.
using EmitFn = std::function<void(std::string_view channel, const base::Json& payload)>;

// What the proxies need of the application.
struct ProxyEnv {
  state::AppState& state;
  DataDirFn data_dir;
  EmitFn emit;
  boost::asio::any_io_executor executor;  // where the servers' tasks run (each server has a thread)
  // The least time a forwarded call is given; tests shorten it.
  std::chrono::seconds min_timeout{kMinProxyTimeoutSecs};
  // Tests give a range of their own, so that a proxy of the user's on 18081 does not matter.
  ProxyPorts ports{};
};

// What every route of one proxy shares, read-only after the start.
struct ProxyRouteState {
  std::weak_ptr<connection::ConnectionState> connection;  // gone with the application state
  std::string provider_id;                                // the provider key
  std::shared_ptr<state::ProxyConfigCell> config;
  std::shared_ptr<const state::LocalToken> local_token;  // the configuration's
  std::shared_ptr<state::ProxyStatsCell> stats;
  crypto::PublicKey provider_key{};
  // The application's runtime, where the mesh calls run (the server runs on its own thread).
  boost::asio::any_io_executor mesh_executor;
};

// Checks, binds, registers and starts a proxy and announces it ("started").
boost::asio::awaitable<base::Result<ProxyStatus>> start_model_proxy(const ProxyEnv& env, ProxyStartArgs args);

// The status of a registered proxy; the caller holds the registry's lock.
boost::asio::awaitable<ProxyStatus> proxy_status_snapshot(const state::ProxyEntry& entry);

// Whether the request's Authorization header carries the configured token ("Bearer ",
// "bearer " or bare); any request passes while the token is empty.
bool check_local_token(const ProxyRouteState& routes, const net::HttpHeaders& headers);

// Milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The type of a proxy event with its fields, as the page receives it.
base::Json proxy_event(std::string_view event, std::string_view provider_id);

}  // namespace app::llm
