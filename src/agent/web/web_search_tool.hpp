// The web_search tool: the connector hub's search server first; when it gives nothing, the
// search engine's results page, read and parsed here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchHit&) const = default;
};

struct SearchFailed {
  std::string message;
};
struct SearchUnavailable {};
using SearchOutcome = std::variant<std::vector<SearchHit>, SearchFailed, SearchUnavailable>;

class WebSearchBackend {
 public:
  virtual ~WebSearchBackend() = default;
  virtual boost::asio::awaitable<SearchOutcome> search(std::string query, std::uint64_t count) = 0;
};

inline constexpr std::string_view kDefaultSearchEngineBase = "https://www.bing.com";
inline constexpr std::uint64_t kWebSearchTimeoutMs = 15000;
inline constexpr int kWebSearchMaxRedirects = 10;

class WebSearchTool : public Tool {
 public:
  // `engine_base`: scheme and host of the results page ("/search?q=…" is appended). Every
  // request of the results page, redirects included, passes `guard`.
  WebSearchTool(std::shared_ptr<WebSearchBackend> backend, NetGuard guard,
                std::string engine_base = std::string(kDefaultSearchEngineBase));
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  boost::asio::awaitable<base::Result<std::vector<SearchHit>>> results_page(const std::string& query) const;

  std::shared_ptr<WebSearchBackend> backend_;
  NetGuard guard_;
  std::string engine_base_;
};

ToolSpec web_search_schema();
// Letters, digits and "-._~" as they are, a space as "+", every other byte as %XX.
std::string encode_search_query(std::string_view query);
// The hits of a results page, in page order.
std::vector<SearchHit> bing_result_links(std::string_view html);

}  // namespace agent
