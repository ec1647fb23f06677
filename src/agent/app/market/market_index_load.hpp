// The combined market index: the built-in catalogue, then each source of market.json in file
// order, read from its cache or fetched (one after another), every text through the index reader.
// Each source gets a view for the listing; a failing source never stops the others.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/app/market/market_index.hpp"
#include "base/json_fwd.hpp"

namespace net {
class HttpClient;
}

namespace agent::app {

class Market;

struct LoadedMarketIndex {
  // One entry per type and name, sorted by (type, name): a source's entry replaces the one of the
  // same type and name before it (built-in, an earlier source, or earlier in its own index), so the
  // last source in file order offers it. The listing, installs and dependency look-ups all take
  // their entries from here.
  std::vector<MarketEntry> entries;
  // One view per source, the built-in one first: {"id","display_name","origin":"builtin"};
  // {"id","display_name","origin":"remote"|"cache","url"[,"error","note":"展示上次缓存"]};
  // {"id","origin":"error","url","error"} (the fetch's message, or "无缓存可用" when none was tried).
  std::vector<base::Json> sources;
  std::uint64_t skipped = 0;  // over every text read
};

// As if each of `entries` in turn were appended to `listing` after every entry of the same type
// and name was removed from it; in time linear in both. A built-in catalogue's entry is never
// removed so: a source's entry of its type and name is left out (a source cannot stand in for
// what the application ships).
void push_market_entries(std::vector<MarketEntry>& listing, std::vector<MarketEntry> entries);

// Without `refresh`, a source whose cache file exists is read from it without a request; otherwise
// every source is fetched, a good text rewriting its cache (a failed write is ignored), a failed
// fetch falling back to a non-blank cache. `client` is the market's shared HTTP client; it and
// `market` must outlive the call.
boost::asio::awaitable<LoadedMarketIndex> load_market_index(const Market& market, net::HttpClient& client,
                                                            bool refresh);

}  // namespace agent::app
