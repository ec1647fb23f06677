/*
 * Turns a web search into one tool call on a connector and reads the answer back into hits.
 * parse_websearch_results first decides whether the connector applies at all, then takes its live
 * session, makes the call and leaves the answer to websearch_hits. The outcome keeps three cases
 * apart: unavailable, failed with a text, and a list of hits that may be empty. SearchConnector
 * only adapts this path to the backend interface.
 */
#include "agent/app/connectors/search_connector.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace search_connector_detail {

constexpr std::size_t kUnreadableExcerptChars = 80;

std::string connector_text(std::string_view tail) {
  return "连接器「" + std::string(kDefaultSearchConnector) + "」" + std::string(tail);
}

// The return after the switch also covers a value outside the listed states, so the function has a
// word for whatever it is given.
std::string_view status_word(const std::optional<ConnectorStatus>& status) {
  if (!status) return "未知";
  switch (*status) {
    case ConnectorStatus::Disabled:
      return "未启用";
    case ConnectorStatus::Connecting:
      return "连接中";
    case ConnectorStatus::Connected:
      return "已连接";
    case ConnectorStatus::Failed:
      return "连接失败";
    case ConnectorStatus::NeedsAuth:
      return "需要登录授权";
  }
  return "未知";
}

// The live session to call, or the failure text.
std::expected<std::shared_ptr<mcp::McpSession>, std::string> live_session(const McpHub& hub) {
  const auto state = hub.connector_state(kDefaultSearchConnector);
  if (!state) return std::unexpected(connector_text("不存在"));
  if (state->status != ConnectorStatus::Connected)
    return std::unexpected(connector_text("未连接（" + std::string(status_word(state->status)) + "）"));
  // A Connected status is not taken as proof of a session: a null client passed on here would be
  // dereferenced by the caller.
  if (!state->client) return std::unexpected(connector_text("无活动连接"));
  return state->client;
}

std::string snippet_of(const base::Json& item) {
  for (const char* member : {"description", "snippet", "content"}) {
    const auto it = item.find(member);
    if (it == item.end()) continue;
    // The first member present decides, whatever its type: {"description": null, "content": "x"}
    // gives an empty snippet, not "x".
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

}  // namespace search_connector_detail

std::expected<std::vector<SearchHit>, std::string> websearch_hits(const base::Json& answer) {
  namespace d = search_connector_detail;
  const std::string text = mcp::call_result_text(answer);
  auto document = base::parse_json_text(base::trim_unicode_space(text), base::decode_json_value);
  if (!document) {
    return std::unexpected("open-websearch 结果不可解析：" +
                           std::string(first_chars(text, d::kUnreadableExcerptChars)));
  }
  // Points into document, which therefore has to outlive the loop below.
  const base::Json* items = nullptr;
  if (document->is_array()) {
    items = &*document;
  } else if (document->is_object()) {
    if (const auto it = document->find("results"); it != document->end() && it->is_array()) items = &*it;
  }
  if (!items) return std::unexpected(std::string("open-websearch 结果缺少 results 数组"));
  std::vector<SearchHit> hits;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto title = item.find("title");
    const auto url = item.find("url");
    // A bad item is dropped without failing the answer. If no item qualifies, the result is an
    // empty list, which still counts as success.
    if (title == item.end() || !title->is_string() || url == item.end() || !url->is_string()) continue;
    hits.push_back(SearchHit{title->get<std::string>(), url->get<std::string>(), d::snippet_of(item)});
  }
  return hits;
}

boost::asio::awaitable<SearchOutcome> parse_websearch_results(std::shared_ptr<McpHub> hub, std::string query,
                                                              std::uint64_t max_results) {
  namespace d = search_connector_detail;
  const auto entry = hub->user_connector_config(kDefaultSearchConnector);
  // Comes before the session checks, so a connector the user has not enabled yields unavailable
  // rather than a failure text.
  if (!entry || !entry->enabled) co_return SearchUnavailable{};
  // A request for 0 results becomes 1, and one for 50 becomes 20.
  const std::uint64_t limit = std::clamp<std::uint64_t>(max_results, 1, kSearchLimitMax);
  auto session = d::live_session(*hub);
  if (!session) co_return SearchFailed{std::move(session.error())};

  base::Json arguments = base::Json::object();
  arguments["query"] = std::move(query);
  arguments["limit"] = limit;
  // This reference keeps the session alive while the call is suspended, even if the hub lets go of
  // it meanwhile.
  std::shared_ptr<mcp::McpSession> client = std::move(*session);
  std::string tool = kSearchToolName;
  auto call = client->call_tool(std::move(tool), std::move(arguments));
  auto answer = co_await std::move(call);
  if (!answer) co_return SearchFailed{mcp::mcp_error_display(answer.error())};
  // Only a boolean true marks a tool error; a missing isError or one of another type goes on to be
  // read as hits.
  if (const auto it = answer->find("isError"); it != answer->end() && it->is_boolean() && it->get<bool>())
    co_return SearchFailed{mcp::call_result_text(*answer)};
  auto hits = websearch_hits(*answer);
  if (!hits) co_return SearchFailed{std::move(hits.error())};
  co_return std::move(*hits);
}

SearchConnector::SearchConnector(std::shared_ptr<McpHub> hub) : hub_(std::move(hub)) {}

boost::asio::awaitable<SearchOutcome> SearchConnector::search(std::string query, std::uint64_t count) {
  auto outcome = parse_websearch_results(hub_, std::move(query), count);
  co_return co_await std::move(outcome);
}

}  // namespace agent::app
