// The connector hub's search path for the agent's web_search tool: the user's "open-websearch"
// connector (kDefaultSearchConnector), its tool "search" called with {"query", "limit"}, and the
// tool's JSON answer read into search hits. web_search scrapes its results page whenever this
// gives no hits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/web/web_search_tool.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;

// The connector that web_search asks, also the one a new installation is given once.
inline constexpr std::string_view kDefaultSearchConnector = "open-websearch";
inline constexpr const char* kSearchToolName = "search";
inline constexpr std::uint64_t kSearchLimitMax = 20;

// Unavailable when the user layer has no enabled "open-websearch" (the other layers are not
// consulted). Otherwise the connector's live session is called with the limit clamped to 1..20, and
// the outcome is its hits, in the server's order, or a failure: "连接器「open-websearch」不存在",
// "…未连接（{status}）", "…无活动连接", the call's error, an error answer's own text, or the
// unreadable-answer texts of websearch_hits. No lock is held across the call.
boost::asio::awaitable<SearchOutcome> parse_websearch_results(std::shared_ptr<McpHub> hub, std::string query,
                                                              std::uint64_t max_results);

// The hits of the search tool's successful answer: its text (trimmed) as one JSON document, either
// an array of items or an object with a "results" array. An item needs a string "title" and "url";
// its snippet is the first present of "description", "snippet" and "content" when that is a string.
std::expected<std::vector<SearchHit>, std::string> websearch_hits(const base::Json& answer);

// The hook installed into web_search; it keeps the hub alive.
class SearchConnector : public WebSearchBackend {
 public:
  explicit SearchConnector(std::shared_ptr<McpHub> hub);
  boost::asio::awaitable<SearchOutcome> search(std::string query, std::uint64_t count) override;

 private:
  std::shared_ptr<McpHub> hub_;
};

}  // namespace agent::app
