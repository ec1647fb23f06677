// Installing market entries: a skill's files, a connector entry into the connector hub, a plug-in's
// directory, settings and connectors, an expert or team bundle with its connectors and the
// connectors it depends on; the replies of the install request; starting a browser log-in where a
// package asks for one first, and finishing the install once that log-in completed. Every step
// runs synchronously on the request's worker; a failure answers one message.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/market/market_install_connectors.hpp"
#include "base/json_fwd.hpp"

namespace net {
class HttpClient;
}

namespace agent::app {

class Market;
class McpHub;
struct MarketEntry;

// Adds `entry` to the hub's user layer, or replaces the one of that name there, and starts its
// connection when enabled (a replaced one is disconnected first). The hub's message on failure.
std::expected<void, std::string> put_user_connector(const Market& market, const std::shared_ptr<McpHub>& hub,
                                                    const std::string& name,
                                                    const mcp::McpServerEntry& entry);

// A package update keeps only the log-in of its earlier version: an http connector
// without a "Cookie" header takes the one of the first earlier http connector (by name) with exactly the same
// URL. Nothing else is carried, and nothing at all to a connector whose URL changed, so the old
// host's credentials never reach a new one.
void carry_login_cookie(std::vector<NamedConnector>& connectors,
                        const std::map<std::string, mcp::McpServerEntry>& earlier);

// A connector entry: installed (no value) or the log-in address to open; the caller records it.
std::expected<std::optional<std::string>, std::string> install_connector_entry(const Market& market,
                                                                               const MarketEntry& entry,
                                                                               const InstallInputs& inputs);

// Checks the whole package, then starts the package-level log-in on its first http connector with
// the pending install as context ("digest": the entry's, as market_entry_digest gives it, which
// the completion requires of the entry it installs; "package": the file a package imported from
// disk was read from, which the completion reads again). The address to open.
std::expected<std::string, std::string> start_package_login(
    const Market& market, const EntryLoginPlan& plan, const MarketEntry& entry, const InstallInputs& inputs,
    std::string digest, const std::optional<std::filesystem::path>& package = std::nullopt);

// One {"name","result"[,"reason"]} per connector named in the bundle's "dependencies"."connectors",
// installed from `index` where possible. Never fails.
base::Json install_entry_dependencies(const Market& market, const MarketEntry& entry,
                                      const InstallInputs& inputs, const std::vector<MarketEntry>& index);

// Writes the plug-in's directory, settings and connectors; a failed first install is undone.
std::expected<void, std::string> install_plugin_package(const Market& market, const MarketEntry& entry,
                                                        const InstallInputs& inputs,
                                                        const std::optional<std::string>& cookie = {});
// The plug-in install with its log-in check, record and reply ("installed" or "auth_pending";
// `index` is the one the entry was found in, for the pending install's digest; `package` the file
// an imported plug-in was read from, where the log-in's completion finds it again).
std::expected<base::Json, std::string> install_plugin_entry(
    const Market& market, const MarketEntry& entry, const InstallInputs& inputs,
    const std::vector<MarketEntry>& index = {},
    const std::optional<std::filesystem::path>& package = std::nullopt);

// Imports the bundle into the expert or team registry, writes its files and brings its connectors
// into the hub (keeping earlier log-in headers, dropping connectors the new version lost).
std::expected<void, std::string> install_expert_entry(const Market& market, const MarketEntry& entry,
                                                      const InstallInputs& inputs,
                                                      const std::optional<std::string>& cookie = {});

// The install request against the loaded index: the reply object, or the message.
std::expected<base::Json, std::string> install_market_entry(
    const Market& market, const std::vector<MarketEntry>& index, std::string_view market_id,
    std::string_view entry_type, std::string_view name, const InstallInputs& inputs);

// The request "install_market_entry": the combined index (caches used where present), then
// install_market_entry. `client` is the market's shared HTTP client. With `expected_digest` (the
// listing's "digest" of the entry the user confirmed), an entry whose digest now differs is refused
// before anything is written.
boost::asio::awaitable<std::expected<base::Json, std::string>> install_market_entry_request(
    const Market& market, net::HttpClient& client, std::string market_id, std::string entry_type,
    std::string name, InstallInputs inputs, std::optional<std::string> expected_digest = std::nullopt);

// Finishes the install a completed log-in was started for. `context` is the pending install handed
// to the hub; `connector` and `entry` the log-in's connector with its cookie written in. A connector
// entry's connector is put into the hub; a plug-in or bundle is installed from `index` (a package
// imported from disk: from its file, read again) with the context's inputs and the cookie set on
// its http connectors, refused when its digest is no longer the context's (the entry changed while
// the log-in ran). The record is written either way.
std::expected<void, std::string> finish_entry_login(const Market& market,
                                                    const std::vector<MarketEntry>& index,
                                                    const base::Json& context, const std::string& connector,
                                                    const mcp::McpServerEntry& entry);

// The market's end of a completed browser log-in: a renewal ("mode" "reauth") has no install to
// finish; otherwise finish_entry_login, against the combined index (caches used where present)
// unless the context is a connector entry's.
boost::asio::awaitable<std::expected<void, std::string>> finish_login_install(const Market& market,
                                                                              net::HttpClient& client,
                                                                              base::Json context,
                                                                              std::string connector,
                                                                              mcp::McpServerEntry entry);

}  // namespace agent::app
