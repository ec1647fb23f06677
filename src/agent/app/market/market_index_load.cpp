#include "agent/app/market/market_index_load.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "agent/app/market/market.hpp"
#include "agent/app/market/market_catalogue.hpp"
#include "agent/app/market/market_fetch.hpp"
#include "agent/app/market/market_sources.hpp"
#include "base/json_reader.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app::market_index_load_detail {

using base::Json;

// The index's own "display_name", else the source id.
std::string index_display_name(std::string_view text, const std::string& id) {
  auto parsed = base::parse_json_text(text, base::decode_json_value);
  if (parsed && parsed->is_object()) {
    const auto name = parsed->find("display_name");
    if (name != parsed->end() && name->is_string()) return name->get<std::string>();
  }
  return id;
}

// The cache's text when it is readable UTF-8 and not blank.
std::optional<std::string> usable_cache(const std::filesystem::path& path) {
  auto file = base::read_stored_file(path);
  if (!file || !*file || !base::is_valid_utf8(**file) || base::trim_unicode_space(**file).empty()) {
    return std::nullopt;
  }
  return std::move(**file);
}

}  // namespace agent::app::market_index_load_detail

namespace agent::app {

void push_market_entries(std::vector<MarketEntry>& listing, std::vector<MarketEntry> entries) {
  // Of the new entries, each key's last stays; every held entry of their keys goes.
  const auto key = [](const MarketEntry& e) { return e.type + '\0' + e.name; };
  std::unordered_set<std::string> builtin;
  for (const MarketEntry& held : listing)
    if (held.market == kBuiltinMarketId) builtin.insert(key(held));
  if (!builtin.empty())
    std::erase_if(entries, [&](const MarketEntry& entry) {
      return entry.market != kBuiltinMarketId && builtin.contains(key(entry));
    });
  std::unordered_map<std::string, std::size_t> last;
  last.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) last.insert_or_assign(key(entries[i]), i);
  std::erase_if(listing, [&](const MarketEntry& held) { return last.contains(key(held)); });
  listing.reserve(listing.size() + last.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (last.at(key(entries[i])) == i) listing.push_back(std::move(entries[i]));
}

boost::asio::awaitable<LoadedMarketIndex> load_market_index(const Market& market, net::HttpClient& client,
                                                            bool refresh) {
  namespace d = market_index_load_detail;
  LoadedMarketIndex out;
  ParsedMarketIndex builtin = parse_market_index(kBuiltinMarketId, builtin_market_catalogue());
  out.entries = std::move(builtin.entries);
  out.skipped = builtin.skipped;
  base::Json builtin_view = base::Json::object();
  builtin_view["id"] = kBuiltinMarketId;
  builtin_view["display_name"] = kBuiltinMarketDisplayName;
  builtin_view["origin"] = "builtin";
  out.sources.push_back(std::move(builtin_view));

  const std::vector<MarketSource> sources = market_sources_list(market);
  for (const MarketSource& source : sources) {
    const std::filesystem::path cache = market_cache_path(market, source.id);
    std::string origin = "cache";
    std::optional<std::string> fetch_error;
    std::optional<std::string> text;
    std::error_code ec;
    // A source whose identifier breaks the rule (a hand-edited file) has no cache: its name could
    // point outside the cache directory.
    const bool cacheable = valid_source_name(source.id);
    const bool cached = cacheable && std::filesystem::exists(cache, ec);
    if (refresh || !cached) {
      std::string url = source.url;
      auto fetched = co_await fetch_market_manifest(client, std::move(url));
      if (fetched) {
        (void)save_market_cache(market, source.id, *fetched);
        origin = "remote";
        text = std::move(*fetched);
      } else {
        fetch_error = std::move(fetched.error());
      }
    }
    if (!text && cacheable) text = d::usable_cache(cache);
    if (!text) {
      base::Json view = base::Json::object();
      view["id"] = source.id;
      view["origin"] = "error";
      view["url"] = source.url;
      view["error"] = fetch_error.value_or("无缓存可用");
      out.sources.push_back(std::move(view));
      continue;
    }
    ParsedMarketIndex parsed = parse_market_index(source.id, *text);
    out.skipped += parsed.skipped;
    base::Json view = base::Json::object();
    view["id"] = source.id;
    view["display_name"] = d::index_display_name(*text, source.id);
    view["origin"] = origin;
    view["url"] = source.url;
    if (fetch_error) {
      view["error"] = *fetch_error;
      view["note"] = "展示上次缓存";
    }
    out.sources.push_back(std::move(view));
    push_market_entries(out.entries, std::move(parsed.entries));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const MarketEntry& a, const MarketEntry& b) {
    return std::tie(a.type, a.name) < std::tie(b.type, b.name);
  });
  co_return out;
}

}  // namespace agent::app
