#include "agent/web/web_search_tool.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/web/html_text.hpp"
#include "agent/web/page_body.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace web_search_tool_detail {

constexpr std::uint64_t kDefaultResults = 6;
constexpr std::string_view kMarker = "<li class=\"b_algo";
constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";

std::optional<std::size_t> find_from(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  auto at = find_ci(text.substr(from), needle);
  if (!at) return std::nullopt;
  return from + *at;
}

std::string clean(std::string_view html) { return normalize_inline(decode_html_entities(strip_tags(html))); }

// URL-safe base64 up to the first "="; nothing when another character stands in it.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c == '=') break;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The target of a wrapped link ("…&u=a1<base64>…"), else the link itself ("//" made https).
std::string result_url(const std::string& link) {
  for (std::string_view pattern : {"&u=a1", "?u=a1"}) {
    auto at = find_ci(link, pattern);
    if (!at) continue;
    const std::size_t start = *at + pattern.size();
    std::size_t end = link.find_first_of("\"&", start);
    if (end == std::string::npos) end = link.size();
    auto decoded = base64url_decode(std::string_view(link).substr(start, end - start));
    if (decoded && base::is_valid_utf8(*decoded) && decoded->starts_with("http")) return *decoded;
  }
  if (link.starts_with("//")) return "https://" + link.substr(2);
  return link;
}

Json result_object(const std::string& query, std::string_view engine, const std::vector<SearchHit>& hits,
                   std::uint64_t max_results) {
  Json results = Json::array();
  for (std::size_t i = 0; i < hits.size() && i < max_results; ++i) {
    Json hit = Json::object();
    hit["title"] = hits[i].title;
    hit["url"] = hits[i].url;
    hit["snippet"] = hits[i].snippet;
    results.push_back(std::move(hit));
  }
  Json out = Json::object();
  out["query"] = query;
  out["engine"] = engine;
  out["count"] = results.size();
  out["results"] = std::move(results);
  return out;
}

// A results page the guard did not admit: its refusal is the client's failure to send; a name it
// could not resolve already says 请求失败 in its own words.
std::unexpected<base::Error> unsent(const base::Error& e) {
  return base::fail(e.kind == base::ErrorKind::Io ? e.message : "请求失败 " + e.message);
}

}  // namespace web_search_tool_detail

namespace wsd = web_search_tool_detail;

std::string encode_search_query(std::string_view query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<SearchHit> bing_result_links(std::string_view page) {
  std::vector<SearchHit> hits;
  auto block_start = find_ci(page, wsd::kMarker);
  while (block_start) {
    auto next = wsd::find_from(page, wsd::kMarker, *block_start + wsd::kMarker.size());
    const std::string_view block = page.substr(*block_start, (next ? *next : page.size()) - *block_start);
    block_start = next;

    auto h2 = find_ci(block, "<h2");
    if (!h2) continue;
    auto link = find_tag(block, "<a", *h2);
    if (!link) continue;
    auto href = attr_value(block, *link, "href");
    if (!href) continue;
    const std::size_t gt = block.find('>', *link);
    if (gt == std::string_view::npos) continue;
    auto close = wsd::find_from(block, "</a>", gt + 1);
    if (!close) continue;
    SearchHit hit;
    hit.url = wsd::result_url(decode_html_entities(*href));
    hit.title = wsd::clean(block.substr(gt + 1, *close - gt - 1));
    if (auto p = wsd::find_from(block, "<p", *close)) {
      const std::size_t p_gt = block.find('>', *p);
      if (p_gt != std::string_view::npos) {
        if (auto p_close = wsd::find_from(block, "</p>", p_gt + 1))
          hit.snippet = wsd::clean(block.substr(p_gt + 1, *p_close - p_gt - 1));
      }
    }
    if (!hit.title.empty() && !hit.url.empty()) hits.push_back(std::move(hit));
  }
  return hits;
}

ToolSpec web_search_schema() {
  Json query = Json::object();
  query["type"] = "string";
  query["description"] = "搜索关键词";
  Json max_results = Json::object();
  max_results["type"] = "integer";
  max_results["default"] = 6;
  max_results["description"] = "最多返回结果条数";
  Json props = Json::object();
  props["query"] = std::move(query);
  props["max_results"] = std::move(max_results);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"query"});
  ToolTraits traits;
  traits.capability = "net:search";
  traits.read_only = true;
  traits.open_world = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("web_search",
                        "网络搜索，返回若干条结果（标题/链接/摘要）。优先本机 open-websearch "
                        "搜索服务（多引擎），不可用时自动回退内置 Bing 检索，无需配置。"),
          std::move(params)),
      std::move(traits));
}

WebSearchTool::WebSearchTool(std::shared_ptr<WebSearchBackend> backend, NetGuard guard,
                             std::string engine_base)
    : backend_(std::move(backend)), guard_(std::move(guard)), engine_base_(std::move(engine_base)) {}

ToolSpec WebSearchTool::spec() const { return web_search_schema(); }

boost::asio::awaitable<base::Result<std::vector<SearchHit>>> WebSearchTool::results_page(
    const std::string& query) const {
  const std::string url = engine_base_ + "/search?q=" + encode_search_query(query);
  auto client = net_http_client(co_await boost::asio::this_coro::executor, kWebSearchTimeoutMs);
  net::HttpHeaders headers;
  headers.set("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
  headers.set("User-Agent", std::string(wsd::kBrowserAgent));

  auto target = co_await guard_.admit(url);
  if (!target) co_return wsd::unsent(target.error());
  for (int redirects = 0;; ++redirects) {
    net::HttpExchange exchange = client->open_get(*target, headers);
    auto head = co_await read_head(exchange);
    if (!head) co_return base::fail("请求失败 " + head.error().message);
    std::optional<std::string> location;
    if (head->status >= 300 && head->status <= 399) location = printable_header(head->headers, "location");
    if (location) {
      if (redirects == kWebSearchMaxRedirects)
        co_return base::fail("请求失败 " + std::to_string(kWebSearchMaxRedirects) + " redirects followed");
      auto next = net::parse_url(*location, &target->url);
      if (!next) co_return base::fail("请求失败 " + next.error().message);
      auto admitted = co_await guard_.admit(next->href());
      if (!admitted) co_return wsd::unsent(admitted.error());
      target = std::move(admitted);
      continue;
    }
    auto body = co_await read_capped_body(exchange, kPageBodyLimit);
    if (!body) co_return base::fail("读取响应失败 " + body.error().message);
    if (body->bytes.size() > kPageBodyLimit) body->bytes.resize(kPageBodyLimit);
    const std::string content_type = printable_header(head->headers, "content-type").value_or("");
    co_return bing_result_links(decode_page_text(body->bytes, content_type));
  }
}

boost::asio::awaitable<ToolCallResult> WebSearchTool::call(Json args, const ToolContext&) {
  const std::string* query_arg = text_arg(args, "query");
  if (!query_arg) co_return json_error("web_search: 'query' 必填");
  const std::string query = *query_arg;
  std::uint64_t max_results = wsd::kDefaultResults;
  if (const Json* raw = member_arg(args, "max_results"))
    if (auto n = plain_unsigned(*raw)) max_results = *n;

  std::string note;
  if (backend_) {
    SearchOutcome outcome = co_await backend_->search(query, max_results);
    if (auto* hits = std::get_if<std::vector<SearchHit>>(&outcome)) {
      if (!hits->empty())
        co_return ToolOutput{wsd::result_object(query, "open-websearch", *hits, max_results), true};
      note = "open-websearch 返回空结果；";
    } else if (auto* failed = std::get_if<SearchFailed>(&outcome)) {
      note = "open-websearch 调用失败（" + failed->message + "）；";
    } else {
      note = "open-websearch 未安装或未连接；";
    }
  }
  auto hits = co_await results_page(query);
  std::string error;
  if (!hits)
    error = hits.error().message;
  else if (hits->empty())
    error = "结果页无可解析结果（页面结构变化或被拦截）";
  if (!error.empty()) co_return json_error("web_search: " + note + "Bing 检索失败（" + error + "）");
  co_return ToolOutput{wsd::result_object(query, "bing", *hits, max_results), true};
}

}  // namespace agent
