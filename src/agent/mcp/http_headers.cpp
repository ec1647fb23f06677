#include "agent/mcp/http_headers.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace agent::mcp {

namespace {

inline constexpr base::Logger kHeadersLog{"agent::mcp::http"};

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool reserved_name(std::string_view lower) {
  return lower == "accept" || lower == "mcp-session-id" || lower == "mcp-protocol-version" ||
         lower == "last-event-id" || lower == "mcp-method" || lower == "mcp-name" ||
         lower.starts_with("mcp-param-");
}

}  // namespace

std::vector<std::pair<std::string, std::string>> string_map_pairs(
    const std::map<std::string, std::string>& map) {
  return {map.begin(), map.end()};
}

std::expected<HeaderMap, McpError> build_custom_headers(
    const std::vector<std::pair<std::string, std::string>>& configured) {
  HeaderMap map;
  for (const auto& [raw_name, value] : configured) {
    const std::string name(base::trim_unicode_space(raw_name));
    if (name.empty()) continue;
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (reserved_name(lower)) {
      kHeadersLog.warn("MCP 连接器 Header「" + name + "」为协议保留头（由 MCP SDK 管理），已忽略");
      continue;
    }
    for (const char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c)))
        return std::unexpected(McpError::config("请求头名「" + name + "」不合法"));
    }
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 32 && b != '\t') || b == 127)
        return std::unexpected(McpError::config("请求头「" + name + "」的值含非法字符（换行、控制字符等）"));
    }
    map.set(name, value);
  }
  return map;
}

McpError http_error_to_mcp_error(const StreamableHttpError& e) {
  using Kind = StreamableHttpError::Kind;
  switch (e.kind) {
    case Kind::Client:
      if (e.client.kind == HttpAdapterError::Kind::Redirect)
        return McpError::redirect_refused(e.client.status);
      if (e.client.kind == HttpAdapterError::Kind::Status &&
          (e.client.status == 404 || e.client.status == 405))
        return McpError::http("HTTP " + std::to_string(e.client.status) + e.client.detail +
                              "——该地址不接受 Streamable HTTP 请求，请改用服务器的 /mcp 端点");
      return McpError::http(http_adapter_error_text(e.client));
    case Kind::UnexpectedContentType:
      return McpError::protocol("服务端返回了非 MCP 响应（Content-Type：" + e.content_type.value_or("缺失") +
                                "）——请核对 URL 是否指向 MCP 端点");
    case Kind::AuthRequired:
    case Kind::InsufficientScope:
      if (base::trim_unicode_space(e.www_authenticate).empty())
        return McpError::auth_required("服务端要求登录");
      return McpError::auth_required("服务端要求鉴权：" + e.www_authenticate);
    case Kind::SessionExpired:
      return McpError::http("会话已失效：HTTP 404，自动重建未成功，请重连");
    default:
      break;
  }
  return McpError::http(streamable_http_error_text(e));
}

TransportError http_transport_error(const StreamableHttpError& error) {
  TransportLink link;
  link.kind = TransportLink::Kind::Http;
  link.description = streamable_http_error_text(error);
  link.http = http_error_to_mcp_error(error);
  return TransportError{{std::move(link)}};
}

}  // namespace agent::mcp
