// The market's small files: the sources the user added (config/market.json), the per-source cache
// of the last index fetched (tmp/market-cache/<id>.json, the text as received), the hidden entries
// (config/market-hidden.json), and the rules a source's identifier and URL must meet. Readers take
// no lock and treat a missing or damaged file as empty; writers replace files atomically.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

struct MarketSource {
  std::string id;
  std::string url;
  bool operator==(const MarketSource&) const = default;
};

// A source from one element of "sources": both `id` and `url` must be texts.
std::optional<MarketSource> market_source_from_json(const base::Json& value);
// The sources of a "sources" array, elements that give none left out silently.
std::vector<MarketSource> market_sources_from_json(const base::Json& items);
// Appends {"id","url"} per source to `out` (a JSON array).
void market_sources_to_json(const std::vector<MarketSource>& sources, base::Json& out);

// The sources of market.json in file order; a missing, unreadable or damaged file gives none.
// Identifiers and URLs are not checked again and repeats stay.
std::vector<MarketSource> market_sources_list(const Market& market);
// Writes {"sources": [...]} pretty-printed, by atomic replace; the failure's text.
std::expected<void, std::string> save_market_sources(const Market& market,
                                                     const std::vector<MarketSource>& sources);

// 1 to 128 bytes: a-z or 0-9 first, then a-z, 0-9, "-", "." or "_".
bool valid_source_name(std::string_view id);

// After trimming: an absolute URL with scheme https, or http whose host is 127.0.0.1, localhost,
// [::1] or ::1. Refusals: "URL 非法（<parser's text>）", "拒绝对非回环地址使用明文 http（<host>）——请用
// https", "不支持的协议「<scheme>」".
std::expected<void, std::string> check_market_url(std::string_view url);

// `<cache dir>/<id>.json`.
std::filesystem::path market_cache_path(const Market& market, std::string_view id);
// Creates the cache directory and replaces the source's cache file with `text`; the failure's text.
// An identifier that breaks the identifier rule (a hand-edited market.json) is refused, so that a
// name like "../x" never places a file outside the cache directory.
std::expected<void, std::string> save_market_cache(const Market& market, std::string_view id,
                                                   std::string_view text);

// The keys ("<type>/<name>") of market-hidden.json; a missing file, or anything but an array of
// texts, gives none.
std::vector<std::string> load_market_hidden(const Market& market);
// Hides (appending the key once) or shows (removing every copy of the key) an entry, under the
// market's records lock; the file is rewritten even when nothing changed. A failed write is not
// reported: the previous file stays.
void set_market_hidden(const Market& market, std::string_view type, std::string_view name, bool hidden);

// Whether version `a` is older than `b`: both split at ".", a missing piece counting as "0"; two
// pieces that are both unsigned 64-bit decimals ("+" allowed first) compare as numbers, others as
// bytes; the first differing pair decides.
bool compare_versions(std::string_view a, std::string_view b);

}  // namespace agent::app
