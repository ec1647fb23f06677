/*
 * Builds the market listing by joining the loaded index with the install records, the hidden keys
 * and what is present on this machine. list_market_entries drives it: a visible entry gets its
 * view from entry_view, an expert also gets its connectors' run details, and market_entry_digest
 * adds a hash. Records whose type and name match no index entry become orphans. The digest and
 * add_dependency_runs both resolve a connector name to the first index entry of that name, so what
 * is shown and what is hashed refer to the same entry.
 */
#include "agent/app/market/market_listing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/market_local.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/market_summary.hpp"
#include "base/encoding.hpp"
#include "crypto/sha256.hpp"

namespace agent::app::market_listing_detail {

using base::Json;
using EntryKey = TypeAndName;

// A null `record` means that nothing is recorded, and the three installed_ fields are then null.
// The state starts from the record while local_exists comes from the local check, so the two can
// differ: an entry present here without a record is not_installed with local_exists true.
Json entry_view(const Market& market, const MarketEntry& entry, const InstalledRecord* record) {
  std::string state = "not_installed";
  if (record) {
    // compare_versions is true when its first argument is older: record 1.9 against entry 1.10
    // gives updatable, 1.10 against 1.9 gives installed. A record from another market counts as
    // installed whatever the versions.
    state = record->market == entry.market && compare_versions(record->version, entry.version) ? "updatable"
                                                                                               : "installed";
  }
  const bool local = entry_present_locally(market, entry.type, entry.name);
  // Only experts lose the installed state when their local part is gone; the installed_ fields
  // still show the remaining record.
  if (record && entry.type == "expert" && !local) state = "not_installed";

  Json view = Json::object();
  view["type"] = entry.type;
  view["name"] = entry.name;
  view["version"] = entry.version;
  view["display_name"] = entry.display_name;
  view["description"] = entry.description;
  view["icon"] = entry.icon;
  view["author"] = entry.author;
  view["tags"] = entry.tags;
  view["category"] = entry.category;
  view["market"] = entry.market;
  view["state"] = state;
  view["installed_version"] = record ? Json(record->version) : Json(nullptr);
  view["installed_market"] = record ? Json(record->market) : Json(nullptr);
  view["installed_enabled"] = record ? Json(record->enabled) : Json(nullptr);
  view["local_exists"] = local;
  view["payload"] = market_entry_summary(market, entry);
  return view;
}

}  // namespace agent::app::market_listing_detail

namespace agent::app {

void add_dependency_runs(const Market& market, base::Json& view, const std::vector<MarketEntry>& index) {
  using base::Json;
  // Indexing a missing key of a mutable Json inserts null, so a payload without connectors leaves
  // at the next check.
  Json& rows = view["payload"]["connectors"];
  if (!rows.is_array()) return;
  for (Json& row : rows) {
    if (!row.is_object() || row.value("local", false) || !row["name"].is_string()) continue;
    const auto found = std::ranges::find_if(index, [&](const MarketEntry& candidate) {
      return candidate.type == "connector" && candidate.name == row["name"].get_ref<const std::string&>();
    });
    if (found == index.end()) continue;
    const Json summary = market_entry_summary(market, *found);
    row["run"] = summary.value("run", Json());
    row["approval"] = summary.value("approval", Json());
  }
}

}  // namespace agent::app

namespace agent::app::market_listing_detail {

// Each field here feeds the digest, so adding, removing or renaming one changes the digest of
// every entry.
Json entry_record(const MarketEntry& entry) {
  return Json{{"market", entry.market},
              {"type", entry.type},
              {"name", entry.name},
              {"version", entry.version},
              {"display_name", entry.display_name},
              {"description", entry.description},
              {"icon", entry.icon},
              {"author", entry.author},
              {"tags", entry.tags},
              {"category", entry.category},
              {"payload", entry.payload}};
}

// The first entry of `type` named by each row of the summary's `rows` list.
void add_named_entries(Json& out, const Json& rows, std::string_view type,
                       const std::vector<MarketEntry>& index) {
  if (!rows.is_array()) return;
  for (const Json& row : rows) {
    if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) continue;
    const auto& name = row["name"].get_ref<const std::string&>();
    const auto found = std::ranges::find_if(index, [&](const MarketEntry& candidate) {
      return candidate.type == type && candidate.name == name;
    });
    // A name the index lacks still takes a place, as null, so the digest changes once such an
    // entry appears.
    out.push_back(found == index.end() ? Json(nullptr) : entry_record(*found));
  }
}

Json orphan_view(const Market& market, const InstalledRecord& record) {
  Json view = Json::object();
  view["type"] = record.type;
  view["name"] = record.name;
  view["version"] = record.version;
  view["market"] = record.market;
  view["installed_at"] = record.installed_at;
  view["missing"] = !entry_present_locally(market, record.type, record.name);
  return view;
}

}  // namespace agent::app::market_listing_detail

namespace agent::app {

std::string market_entry_digest(const Market& market, const MarketEntry& entry,
                                const std::vector<MarketEntry>& index) {
  namespace d = market_listing_detail;
  Json parts = Json::array({d::entry_record(entry)});
  if (entry.type == "expert") {
    const Json summary = market_entry_summary(market, entry);
    // The hash covers the serialised text, so the order of the parts matters and must stay fixed:
    // [expert, connector, plugin] and [expert, plugin, connector] hash differently.
    d::add_named_entries(parts, summary.value("connectors", Json()), "connector", index);
    d::add_named_entries(parts, summary.value("plugins", Json()), "plugin", index);
  }
  const std::string text = parts.dump();
  const auto digest = crypto::sha256(base::as_bytes(text));
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

boost::asio::awaitable<base::Json> list_market_entries(const Market& market, net::HttpClient& client,
                                                       bool refresh) {
  namespace d = market_listing_detail;
  LoadedMarketIndex index = co_await load_market_index(market, client, refresh);
  const std::vector<InstalledRecord> records = load_installed_records(market);
  const std::vector<std::string> hidden = load_market_hidden(market);
  const std::map<TypeAndName, InstalledRecord> by_key = latest_install_records(records);

  std::set<d::EntryKey> examined;
  base::Json entries = base::Json::array();
  for (const MarketEntry& entry : index.entries) {
    // Noted before the hidden check, so the record of a hidden entry does not turn up among the
    // orphans.
    examined.insert({entry.type, entry.name});
    const std::string key = entry.type + "/" + entry.name;
    if (std::find(hidden.begin(), hidden.end(), key) != hidden.end()) continue;
    const auto found = by_key.find({entry.type, entry.name});
    // The pointer leads into by_key, which is const and outlives the call. Entries of different
    // markets with the same type and name share this one record.
    Json view = d::entry_view(market, entry, found == by_key.end() ? nullptr : &found->second);
    if (entry.type == "expert") add_dependency_runs(market, view, index.entries);
    view["digest"] = market_entry_digest(market, entry, index.entries);
    entries.push_back(std::move(view));
  }
  base::Json orphans = base::Json::array();
  for (const auto& record : records) {
    // Runs over the full record list rather than by_key, so duplicate records give one orphan
    // each.
    if (!examined.contains({record.type, record.name})) orphans.push_back(d::orphan_view(market, record));
  }

  base::Json reply = base::Json::object();
  reply["markets"] = std::move(index.sources);
  reply["entries"] = std::move(entries);
  reply["unrecognized"] = index.skipped;
  reply["orphans"] = std::move(orphans);
  reply["hidden"] = hidden;
  co_return reply;
}

}  // namespace agent::app
