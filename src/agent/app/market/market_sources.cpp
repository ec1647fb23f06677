/*
 * Stores the market's source list, the cached text of each source and the hidden keys, and holds
 * the rules for source names, URLs and version order. The source and hidden lists are read through
 * read_json_file, which gives no value for a file that cannot be read or parsed; their loaders
 * answer that with an empty list. Both lists are rewritten whole through write_pretty, while cache
 * text is written as received. set_market_hidden takes the records lock itself;
 * save_market_sources takes none.
 */
#include "agent/app/market/market_sources.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "agent/app/market/market.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace agent::app::market_sources_detail {

using base::Json;

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  const auto file = base::read_stored_file(path);
  if (!file || !*file) return std::nullopt;
  auto parsed = base::parse_json_text(**file, base::decode_json_value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<void, std::string> write_pretty(const std::filesystem::path& path, const Json& value) {
  const std::string text = base::write_json_value(value, base::JsonLayout::Pretty);
  auto written = base::write_atomic(path, base::as_bytes(std::string_view(text)));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Gives at least one piece and keeps empty ones: 1.2.3 gives three pieces, 1..2 gives 1, an empty
// piece and 2, and empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// One leading plus is accepted, so +5 reads as 5, and leading zeros do not matter: 07 equals 7.
// There is no value for an empty piece, for any other character, or for a number beyond 64 bits,
// which from_chars reports as an error.
std::optional<std::uint64_t> numeric_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace agent::app::market_sources_detail

namespace agent::app {

std::optional<MarketSource> market_source_from_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  const auto url = value.find("url");
  if (id == value.end() || !id->is_string() || url == value.end() || !url->is_string()) return std::nullopt;
  return MarketSource{id->get<std::string>(), url->get<std::string>()};
}

std::vector<MarketSource> market_sources_from_json(const base::Json& items) {
  std::vector<MarketSource> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    // A malformed item is dropped and the others keep their order; repeated ids are not merged.
    if (auto source = market_source_from_json(item)) out.push_back(std::move(*source));
  }
  return out;
}

// Appends to `out`, which save_market_sources passes as an array: with no sources, a null would
// stay null instead of being saved as an empty list.
void market_sources_to_json(const std::vector<MarketSource>& sources, base::Json& out) {
  for (const auto& source : sources) {
    base::Json item = base::Json::object();
    item["id"] = source.id;
    item["url"] = source.url;
    out.push_back(std::move(item));
  }
}

std::vector<MarketSource> market_sources_list(const Market& market) {
  const auto document = market_sources_detail::read_json_file(market.sources_path());
  if (!document || !document->is_object()) return {};
  const auto sources = document->find("sources");
  if (sources == document->end()) return {};
  return market_sources_from_json(*sources);
}

std::expected<void, std::string> save_market_sources(const Market& market,
                                                     const std::vector<MarketSource>& sources) {
  base::Json list = base::Json::array();
  market_sources_to_json(sources, list);
  base::Json document = base::Json::object();
  document["sources"] = std::move(list);
  return market_sources_detail::write_pretty(market.sources_path(), document);
}

// The name becomes part of a cache file name, hence the narrow set of characters. my-market.v2 is
// accepted, ../x fails on its first character and a/b on the slash. The limit of 128 counts bytes.
bool valid_source_name(std::string_view id) {
  namespace d = market_sources_detail;
  if (id.empty() || id.size() > 128 || !d::lower_or_digit(id.front())) return false;
  for (const char c : id.substr(1)) {
    if (!d::lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::expected<void, std::string> check_market_url(std::string_view url) {
  auto parsed = net::parse_url(base::trim_unicode_space(url));
  if (!parsed) return std::unexpected("URL 非法（" + parsed.error().message + "）");
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    const std::string host = parsed->has_host() ? parsed->hostname() : std::string();
    // Plain http is accepted for these exact host texts only, so other addresses of the loopback
    // range are refused. The IPv6 form is listed with and without brackets, so either spelling
    // matches.
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1") return {};
    return std::unexpected("拒绝对非回环地址使用明文 http（" + host + "）——请用 https");
  }
  return std::unexpected("不支持的协议「" + parsed->scheme + "」");
}

std::filesystem::path market_cache_path(const Market& market, std::string_view id) {
  // The suffix is appended as text because names may contain dots: a.b gives a.b.json, where
  // replacing the extension would give a.json.
  return market.cache_dir() / (std::string(id) + ".json");
}

std::expected<void, std::string> save_market_cache(const Market& market, std::string_view id,
                                                   std::string_view text) {
  // Checked before any path is built, so a refused name creates neither directory nor file.
  if (!valid_source_name(id)) return std::unexpected("源标识「" + std::string(id) + "」非法，不写缓存");
  std::error_code ec;
  std::filesystem::create_directories(market.cache_dir(), ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  auto written = base::write_atomic(market_cache_path(market, id), base::as_bytes(text));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::vector<std::string> load_market_hidden(const Market& market) {
  const auto document = market_sources_detail::read_json_file(market.hidden_path());
  if (!document || !document->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *document) {
    // One item that is not a string discards the whole list, not just that item.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

void set_market_hidden(const Market& market, std::string_view type, std::string_view name, bool hidden) {
  // Held from load to save, so that two concurrent changes cannot overwrite each other.
  std::lock_guard lock(market.records_lock());
  const std::string key = std::string(type) + "/" + std::string(name);
  std::vector<std::string> keys = load_market_hidden(market);
  if (hidden) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  } else {
    std::erase(keys, key);
  }
  (void)market_sources_detail::write_pretty(market.hidden_path(), base::Json(keys));
}

// True when `a` is older than `b`; equal versions give false. Pieces are compared from left to
// right and the first difference decides.
bool compare_versions(std::string_view a, std::string_view b) {
  namespace d = market_sources_detail;
  const auto left = d::split_dots(a);
  const auto right = d::split_dots(b);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    // The shorter version is padded with 0, so 1.2 equals 1.2.0 and is older than 1.2.1.
    const std::string_view x = i < left.size() ? left[i] : std::string_view("0");
    const std::string_view y = i < right.size() ? right[i] : std::string_view("0");
    const auto nx = d::numeric_piece(x);
    const auto ny = d::numeric_piece(y);
    // Compared as numbers, 1.9 is older than 1.10, which text order would reverse. When either
    // piece is not a number, both are compared as text, so 1.a is older than 1.b.
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny;
    } else if (x != y) {
      return x < y;
    }
  }
  return false;
}

}  // namespace agent::app
