/*
 * Sorts typed domain text into a status by asking the registry's catalogue first and its resolve
 * address second. A catalogue that answers with matches settles the status alone; with no match,
 * or after a failed catalogue call, only text containing a dot is worth a resolve. Failures are
 * told apart by the wording of the registry's error message.
 */
#include "app/registry/domain_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "app/registry/registry_http.hpp"
#include "base/unicode_case.hpp"

namespace app::registry {

namespace domain_commands_detail {

// Both are searched for in the message as registry_get_json returns it. Passing that message
// through registry_error_message first would reword the unregistered case, and the search would no
// longer find it.
constexpr std::string_view kUnregistered = "域名未登记";
constexpr std::string_view kDisabled = "域名已停用";

base::Json answer(const base::Json& items, const char* status) {
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["items"] = items;
  out["status"] = status;
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string resolve_url(const std::string& registry, const std::string& q) {
  return registry_base_url(registry) + "/api/resolve?domain=" + percent_encode_component(q);
}

// The member `key` when it is a text, else `fallback`.
std::string text_member(const base::Json& value, const char* key, const std::string& fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace domain_commands_detail

boost::asio::awaitable<base::Result<base::Json>> account_domains(boost::asio::any_io_executor blocking,
                                                                 std::string registry) {
  co_return co_await registry_get_json(std::move(blocking), registry_base_url(registry) + "/api/catalog");
}

boost::asio::awaitable<base::Result<base::Json>> domain_suggestions(boost::asio::any_io_executor blocking,
                                                                    std::string query, std::string registry) {
  using namespace domain_commands_detail;
  // The same normalised text goes into both requests and the comparisons, so " Example.COM" is
  // looked up as "example.com". Blank input returns before any request is made.
  const std::string q = base::lower_full(connection::trim_unicode(query));
  const base::Json none = base::Json::array();
  if (q.empty()) co_return answer(none, "empty");
  const bool dotted = q.find('.') != std::string::npos;

  // The executor is copied here because a later resolve may still need it; the resolve calls are
  // the last use and move it.
  auto catalogue = co_await registry_get_json(
      blocking, registry_base_url(registry) + "/api/catalog?q=" + percent_encode_component(q));
  if (catalogue) {
    base::Json candidates = base::Json::array();
    bool exact = false;
    const auto items = catalogue->is_object() ? catalogue->find("items") : catalogue->end();
    if (catalogue->is_object() && items != catalogue->end() && items->is_array()) {
      for (const base::Json& item : *items) {
        // Counts accepted entries, not visited ones, so skipped items don't use up the limit.
        if (candidates.size() == kMaxSuggestions) break;
        if (!item.is_object()) continue;
        const auto domain = item.find("domain");
        if (domain == item.end() || !domain->is_string()) continue;
        const std::string& text = domain->get_ref<const std::string&>();
        // The registry's own filtering is not relied on: an entry that lacks the typed text is
        // dropped here. With "exam" typed, "example.com" stays and the status is "list".
        if (!contains(base::lower_full(text), q)) continue;
        if (text == q) exact = true;
        candidates.push_back(item);
      }
    }
    if (!candidates.empty()) co_return answer(candidates, exact ? "exact" : "list");
    if (!dotted) co_return answer(none, "partial");
    // The catalogue did answer, so the resolve serves only to tell a disabled domain from an
    // unknown one; any other outcome, a network failure included, gives "unknown".
    auto resolved = co_await registry_get_json(std::move(blocking), resolve_url(registry, q));
    if (!resolved && contains(resolved.error().message, kDisabled)) co_return answer(none, "disabled");
    co_return answer(none, "unknown");
  }

  // Reached only when the catalogue call failed. Text without a dot gives "partial" here too, so
  // that failure is not reported for it.
  if (!dotted) co_return answer(none, "partial");
  auto resolved = co_await registry_get_json(std::move(blocking), resolve_url(registry, q));
  if (resolved) {
    base::Json item = base::Json::object();
    // A resolve answer without a textual domain falls back to the typed one, and a missing key
    // becomes an empty string, so the item has both members either way.
    item["domain"] = text_member(*resolved, "domain", q);
    item["pubkey"] = text_member(*resolved, "pubkey", "");
    base::Json out = base::Json::object();
    out["ok"] = true;
    out["status"] = "exact";
    out["items"] = base::Json::array();
    out["items"].push_back(std::move(item));
    co_return out;
  }
  if (contains(resolved.error().message, kUnregistered)) co_return answer(none, "unknown");
  if (contains(resolved.error().message, kDisabled)) co_return answer(none, "disabled");
  co_return std::unexpected(std::move(resolved.error()));
}

}  // namespace app::registry
