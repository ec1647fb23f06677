// The market as the user sees it (the body of the "list_market_entries" request): every entry of
// every source with its install state here, the source views, how many entries no reader admitted,
// the install records that no catalogue offers any more, and the hidden keys.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/json_fwd.hpp"

namespace net {
class HttpClient;
}

namespace agent::app {

class Market;
struct MarketEntry;

// The lower-case hex SHA-256 of what installing `entry` from `index` takes: the entry's texts and
// payload as the index read them and, for an expert, the first connector and plug-in entry of the
// index under each name its profile brings. The listing carries it per entry ("digest"); an
// install that names one refuses when the entry it is about to install no longer has it.
std::string market_entry_digest(const Market& market, const MarketEntry& entry,
                                const std::vector<MarketEntry>& index);

// Each connector an expert's install would bring from the market (a row of the view's
// "payload"."connectors" that is not here yet) gets what it runs and its approval mode ("run",
// "approval") from the entry the install takes: the first connector of that name in `index`, also
// one the user hid from the listing.
void add_dependency_runs(const Market& market, base::Json& view, const std::vector<MarketEntry>& index);

// {"markets","entries","unrecognized","orphans","hidden"}. An entry view holds the entry's texts,
// "market", "state" ("installed", "not_installed", "updatable"), the record's "installed_version",
// "installed_market" and "installed_enabled" (null without one), "local_exists" and the "payload"
// summary; hidden entries get none. A record is "updatable" only against an entry of its own
// market with a newer version; an expert whose record remains but whose profile is gone is
// "not_installed". Never fails: failing sources are reported in their views. `market` and `client`
// (the market's shared HTTP client) must outlive the call.
boost::asio::awaitable<base::Json> list_market_entries(const Market& market, net::HttpClient& client,
                                                       bool refresh);

}  // namespace agent::app
