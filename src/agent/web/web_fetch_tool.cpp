#include "agent/web/web_fetch_tool.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>

#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/web/html_text.hpp"
#include "agent/web/page_body.hpp"

namespace agent {

namespace web_fetch_tool_detail {

constexpr std::uint64_t kDefaultChars = 8000;
constexpr std::uint64_t kMinChars = 200;
constexpr std::uint64_t kMaxChars = 200000;

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The text cut back to the last character boundary at or below `limit` bytes.
void cut_to_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

bool looks_like_html(std::string_view content_type, std::string_view text) {
  if (content_type.find("html") != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (text.substr(i).starts_with("<!")) return true;
  return !html_title(text).empty();
}

std::optional<std::uint64_t> content_length(const net::HttpHeaders& headers) {
  auto value = headers.find("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace web_fetch_tool_detail

namespace wfd = web_fetch_tool_detail;

ToolSpec web_fetch_schema() {
  Json url = Json::object();
  url["type"] = "string";
  url["description"] = "要抓取的网页 URL（http/https，可为内网/本机地址）";
  Json max_chars = Json::object();
  max_chars["type"] = "integer";
  max_chars["default"] = 8000;
  max_chars["description"] = "返回正文最多字符数";
  Json props = Json::object();
  props["url"] = std::move(url);
  props["max_chars"] = std::move(max_chars);
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"url"});
  ToolTraits traits;
  traits.capability = "net:fetch";
  traits.read_only = true;
  traits.open_world = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new("web_fetch",
                                          "抓取一个网页(http/https)并返回其可读正文文本（HTML "
                                          "自动去标签、抽标题）。用于查资料、读在线文档。"),
                            std::move(params)),
      std::move(traits));
}

ToolSpec WebFetchTool::spec() const { return web_fetch_schema(); }

boost::asio::awaitable<ToolCallResult> WebFetchTool::call(Json args, const ToolContext&) {
  const std::string* url_text = text_arg(args, "url");
  if (!url_text) co_return json_error("web_fetch: 'url' 必填");
  std::uint64_t budget = wfd::kDefaultChars;
  if (const Json* raw = member_arg(args, "max_chars")) {
    if (auto n = plain_unsigned(*raw)) budget = std::clamp(*n, wfd::kMinChars, wfd::kMaxChars);
  }

  auto start = co_await guard_.admit(*url_text);
  if (!start) co_return json_error("web_fetch: " + start.error().message);
  const std::string start_href = start->url.href();

  auto client = net_http_client(co_await boost::asio::this_coro::executor, kWebFetchTimeoutMs);
  GuardedTarget current = std::move(*start);
  std::optional<net::HttpExchange> final_exchange;
  net::HttpEvent head;
  for (int request = 0; request < kWebFetchMaxRequests; ++request) {
    net::HttpExchange exchange = client->open_get(current);
    auto got = co_await read_head(exchange);
    if (!got) co_return json_error("web_fetch: 请求失败 " + got.error().message);
    head = std::move(*got);
    std::optional<std::string> location;
    if (head.status >= 300 && head.status <= 399) location = printable_header(head.headers, "location");
    if (!location) {
      // Not a redirect, or a redirect without a usable Location: this is the final response.
      final_exchange.emplace(std::move(exchange));
      break;
    }
    auto next = net::parse_url(*location);
    if (!next) next = net::parse_url(*location, &current.url);
    if (!next)
      co_return json_error("web_fetch: 非法重定向 Location " + *location + ": " + next.error().message);
    auto admitted = co_await guard_.admit(next->href());
    if (!admitted) co_return json_error("web_fetch: " + admitted.error().message);
    current = std::move(*admitted);
  }
  if (!final_exchange) co_return json_error("web_fetch: 重定向超过 5 跳，已停止");

  const std::string content_type = printable_header(head.headers, "content-type").value_or("");
  if (auto length = wfd::content_length(head.headers); length && *length > kPageBodyLimit)
    co_return json_error("web_fetch: 响应体 " + std::to_string(*length) + " 字节超过 10MB 上限");
  auto body = co_await read_capped_body(*final_exchange, kPageBodyLimit);
  if (!body) co_return json_error("web_fetch: 读取响应失败 " + body.error().message);
  final_exchange.reset();

  std::string text = decode_page_text(body->bytes, content_type);
  body->bytes = std::string();
  wfd::cut_to_boundary(text, kPageBodyLimit);
  std::string title;
  if (wfd::looks_like_html(content_type, text)) {
    title = html_title(text);
    text = html_to_text(text);
  }
  const std::size_t chars = wfd::char_count(text);
  Json result = Json::object();
  result["url"] = start_href;
  result["status"] = head.status;
  result["title"] = std::move(title);
  result["text"] = clip_chars(text, budget);
  result["chars"] = chars;
  result["content_type"] = content_type;
  result["body_truncated"] = body->truncated;
  co_return ToolOutput{std::move(result), true};
}

}  // namespace agent
