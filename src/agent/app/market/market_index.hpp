// Market indexes: one JSON document listing installable skills, plug-ins, connectors and experts
// (single experts and teams), from the built-in catalogue, a source's server or its cache. Every
// index goes through `parse_market_index`, which never fails: a document it cannot use gives no
// entries, and a bad entry is left out and counted while the others stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent::app {

// One admitted entry; `market` names the source it came from.
struct MarketEntry {
  std::string market;
  std::string type;  // "skill", "plugin", "connector" or "expert"
  std::string name;
  std::string version = "0.0.0";
  std::string display_name;
  std::string description;
  std::string icon;
  std::string author;
  std::vector<std::string> tags;
  std::string category;
  base::Json payload;  // the object under the entry's type key, as it stood

  bool operator==(const MarketEntry&) const;
};

struct ParsedMarketIndex {
  std::vector<MarketEntry> entries;  // document order, refused and repeated entries left out
  std::uint64_t skipped = 0;         // refused entries (repeats are not counted)
};

// Reads `text` as an index of source `market`. Text that is not JSON, or has no `entries` array,
// gives nothing. Per entry: the type word, the name rule and the payload's shape are checked
// silently; the type's own check (skill, plug-in, expert, connector) logs its refusal at debug
// level as "市场 <source> 条目 <type>/<name> 跳过：<why>". The first entry of a type and name wins,
// even when it is then refused.
ParsedMarketIndex parse_market_index(std::string_view market, std::string_view text);

// A plug-in payload's manifest: its "manifest" object, else the text of "zel-plugin/plugin.json"
// in its "files", else that of ".claude-plugin/plugin.json", when it parses as JSON.
std::optional<base::Json> plugin_payload_manifest(const base::Json& payload);

// An expert payload's bundle manifest: its "manifest" object, else the payload itself when it has
// a "format" member, else the text of "zel-expert/expert.json" in its "files" parsed as JSON.
std::optional<base::Json> expert_bundle_manifest(const base::Json& payload);

}  // namespace agent::app
