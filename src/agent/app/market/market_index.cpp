/*
 * Turns the text of a market index into the list of entries that can be installed, plus a count of
 * those refused. Each item passes tests of type, name, repetition and payload, and then the
 * admission check for its type, before its fields are copied out. The two manifest finders are
 * shared with those checks, so that the different places a manifest may be kept are known in one
 * place. One bad item never spoils the rest.
 */
#include "agent/app/market/market_index.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "agent/app/market/market_entry_checks.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

namespace agent::app::market_index_detail {

using base::Json;

inline constexpr base::Logger kLog{"agent::app::market"};

// Accepts any JSON value, not just objects, so a caller that needs an object must test for it.
// None means the text did not parse.
std::optional<Json> parse_any(std::string_view text) {
  auto parsed = base::parse_json_text(text, base::decode_json_value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A member of the wrong type is treated like an absent one and gives the fallback.
std::string text_member(const Json& entry, std::string_view key, std::string_view fallback = {}) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// The manifest kept as the text of one of `names` in the payload's "files", in that order.
std::optional<Json> manifest_file(const Json& payload, std::initializer_list<std::string_view> names) {
  const auto files = payload.find("files");
  if (files == payload.end() || !files->is_object()) return std::nullopt;
  for (const auto name : names) {
    const auto file = files->find(name);
    // A file that is absent, not text or not valid JSON is passed over and the next name is tried,
    // so a damaged first file does not hide a good second one.
    if (file == files->end() || !file->is_string()) continue;
    if (auto parsed = parse_any(file->get_ref<const std::string&>())) return parsed;
  }
  return std::nullopt;
}

std::optional<std::string> type_check(std::string_view type, std::string_view name, const Json& payload) {
  if (type == "skill") return check_skill_entry(name, payload);
  if (type == "plugin") return check_plugin_entry(name, payload);
  if (type == "expert") return check_expert_entry(name, payload);
  // Reached for `connector` alone, as the caller has already refused types outside the four known
  // ones.
  return check_connector_entry(payload);
}

// Expects an item that has passed all the tests. Descriptive fields are lenient: a numeric
// `version` becomes `0.0.0` and tags that are not text are dropped.
MarketEntry build_entry(std::string_view market, const Json& item, std::string type, std::string name) {
  MarketEntry entry;
  entry.market = std::string(market);
  entry.type = std::move(type);
  entry.name = std::move(name);
  entry.version = text_member(item, "version", "0.0.0");
  entry.display_name = text_member(item, "display_name");
  entry.description = text_member(item, "description");
  entry.icon = text_member(item, "icon");
  entry.author = text_member(item, "author");
  const auto tags = item.find("tags");
  if (tags != item.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (tag.is_string()) entry.tags.push_back(tag.get<std::string>());
    }
  }
  entry.category = text_member(item, "category");
  // The payload sits under a member named after the type, such as `skill` for a skill. `at` throws
  // if it is absent, so the caller must have checked it.
  entry.payload = item.at(entry.type);
  return entry;
}

}  // namespace agent::app::market_index_detail

namespace agent::app {

bool MarketEntry::operator==(const MarketEntry&) const = default;

// An inline `manifest` object wins over the files. One of another type is ignored and the files
// are tried instead.
std::optional<base::Json> plugin_payload_manifest(const base::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto inline_manifest = payload.find("manifest");
  if (inline_manifest != payload.end() && inline_manifest->is_object()) return *inline_manifest;
  return market_index_detail::manifest_file(payload,
                                            {"zel-plugin/plugin.json", ".claude-plugin/plugin.json"});
}

// Three places are tried in turn: an inline `manifest` object, the payload itself when it has a
// `format` member, and last the bundle's manifest file.
std::optional<base::Json> expert_bundle_manifest(const base::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto inline_manifest = payload.find("manifest");
  if (inline_manifest != payload.end() && inline_manifest->is_object()) return *inline_manifest;
  if (payload.contains("format")) return payload;
  return market_index_detail::manifest_file(payload, {"zel-expert/expert.json"});
}

// Text that is not JSON, or has no `entries` array, gives an empty result with `skipped` at 0, not
// an error.
ParsedMarketIndex parse_market_index(std::string_view market, std::string_view text) {
  namespace d = market_index_detail;
  ParsedMarketIndex out;
  const auto document = d::parse_any(text);
  if (!document || !document->is_object()) return out;
  const auto entries = document->find("entries");
  if (entries == document->end() || !entries->is_array()) return out;

  std::unordered_set<std::string> seen;
  for (const auto& item : *entries) {
    if (!item.is_object()) {
      ++out.skipped;
      continue;
    }
    const std::string type = d::text_member(item, "type");
    if (type != "skill" && type != "plugin" && type != "connector" && type != "expert") {
      ++out.skipped;
      continue;
    }
    const auto name_it = item.find("name");
    if (name_it == item.end() || !name_it->is_string() ||
        !is_valid_skill_name(name_it->get_ref<const std::string&>())) {
      ++out.skipped;
      continue;
    }
    const std::string name = name_it->get<std::string>();
    // Names are unique per type: `skill/pdf` and `plugin/pdf` can both be listed. A repeat is
    // dropped without being counted in `skipped`. The key is recorded before the payload is
    // examined, so the first item claims the name even if it is refused below.
    if (!seen.insert(type + "/" + name).second) continue;
    const auto payload = item.find(type);
    if (payload == item.end() || !payload->is_object()) {
      ++out.skipped;
      continue;
    }
    // The reason goes only to the debug log; the caller sees just the higher count.
    if (auto refusal = d::type_check(type, name, *payload)) {
      d::kLog.debug("市场 " + std::string(market) + " 条目 " + type + "/" + name + " 跳过：" + *refusal);
      ++out.skipped;
      continue;
    }
    out.entries.push_back(d::build_entry(market, item, type, name));
  }
  return out;
}

}  // namespace agent::app
