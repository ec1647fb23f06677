// The bodies of the proxy and grant commands: llm_grant_save, llm_proxy_start, llm_proxy_stop,
// llm_proxy_update, llm_proxy_status, llm_proxy_list, llm_proxy_detail and llm_proxy_clear_stats
// (llm_proxy_probe lives with the model commands). Each answers a JSON value or the text for the
// page; every one but the start first requires the unlocked vault.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/llm/proxy_server.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::llm {

using ProxyAnswer = base::Result<base::Json>;

boost::asio::awaitable<ProxyAnswer> llm_grant_save(const ProxyEnv& env, std::string provider_id,
                                                   std::string grant_b64);
boost::asio::awaitable<ProxyAnswer> llm_proxy_start(const ProxyEnv& env, ProxyStartArgs args);
boost::asio::awaitable<ProxyAnswer> llm_proxy_stop(const ProxyEnv& env, std::string provider_id);
boost::asio::awaitable<ProxyAnswer> llm_proxy_update(const ProxyEnv& env, ProxyUpdateArgs args);
boost::asio::awaitable<ProxyAnswer> llm_proxy_status(const ProxyEnv& env, std::string provider_id);
boost::asio::awaitable<ProxyAnswer> llm_proxy_list(const ProxyEnv& env);
boost::asio::awaitable<ProxyAnswer> llm_proxy_detail(const ProxyEnv& env, std::string provider_id);
boost::asio::awaitable<ProxyAnswer> llm_proxy_clear_stats(const ProxyEnv& env, std::string provider_id);

// Stops every proxy as llm_proxy_stop stops one, its "stopped" event included, whether the vault
// is unlocked or not: they run through the account's connection, which has just been closed, and
// none may go on as the next account or show in its list.
boost::asio::awaitable<void> stop_account_proxies(state::AppState& state, EmitFn emit);

// Stops every proxy without announcing it (the application is going away) and waits until no
// proxy server's task runs on the runtime any more.
boost::asio::awaitable<void> stop_all_proxies(state::AppState& state);

}  // namespace app::llm
