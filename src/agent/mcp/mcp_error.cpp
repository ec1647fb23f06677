#include "agent/mcp/mcp_error.hpp"

#include <cerrno>

namespace agent::mcp {

bool retry_with_classic_initialize(const McpError& error) {
  switch (error.kind) {
    case McpErrorKind::Spawn:
    case McpErrorKind::Timeout:
    case McpErrorKind::AuthRequired:
    case McpErrorKind::RedirectRefused:
    case McpErrorKind::Config:
      return false;
    default:
      return true;
  }
}

std::string mcp_error_display(const McpError& e) {
  switch (e.kind) {
    case McpErrorKind::Spawn:
      return "启动连接器进程失败: " + e.text;
    case McpErrorKind::Io:
      return "IO: " + e.text;
    case McpErrorKind::Server:
      return "连接器返回错误（code " + std::to_string(e.code) + "）：" + e.text;
    case McpErrorKind::Protocol:
      return "协议错误: " + e.text;
    case McpErrorKind::Timeout:
      return "响应超时";
    case McpErrorKind::Disconnected:
      return "连接器已断开";
    case McpErrorKind::Exited:
      return "连接器进程已退出：" + e.text;
    case McpErrorKind::AuthRequired:
      return "需要登录：" + e.text;
    case McpErrorKind::Http:
      return "HTTP 错误（" + e.text + "）";
    case McpErrorKind::RedirectRefused:
      return "远端重定向 " + std::to_string(e.status) + "（已按治理策略拒绝跟随）";
    case McpErrorKind::Config:
      return "配置错误: " + e.text;
  }
  return e.text;
}

TransportLink TransportLink::from_errno(int code, std::string description) {
  IoKind kind = IoKind::Other;
  switch (code) {
    case ECONNRESET:
      kind = IoKind::ConnectionReset;
      break;
    case ENOTCONN:
      kind = IoKind::NotConnected;
      break;
    case EPIPE:
      kind = IoKind::BrokenPipe;
      break;
    default:
      break;
  }
  return io_error(kind, std::move(description));
}

McpError mcp_error_from_transport(const TransportError& error, bool over_http) {
  for (const TransportLink& link : error.chain) {
    if (link.kind == TransportLink::Kind::Http && link.http) return *link.http;
    if (link.kind == TransportLink::Kind::Io) {
      if (over_http) return McpError::http(link.description);
      if (link.io_kind != TransportLink::IoKind::Other) return McpError::disconnected();
      return McpError::io(link.description);
    }
  }
  return McpError::protocol(error.chain.empty() ? std::string() : error.chain.front().description);
}

McpError mcp_error_from_service(const RpcFailure& f, bool over_http) {
  switch (f.kind) {
    case RpcFailure::Kind::Server:
      return McpError::server(f.code, f.message);
    case RpcFailure::Kind::Transport:
      return mcp_error_from_transport(f.transport, over_http);
    case RpcFailure::Kind::Closed:
      return over_http ? McpError::http(kHttpClosedText) : McpError::disconnected();
    case RpcFailure::Kind::WrongKind:
      return McpError::protocol(kWrongResultKindText);
    case RpcFailure::Kind::Cancelled:
      return McpError::protocol(f.has_reason ? "请求已取消（" + f.message + "）" : "请求已取消");
    case RpcFailure::Kind::Timeout:
      return McpError::timeout();
    case RpcFailure::Kind::Other:
      break;
  }
  return McpError::protocol(f.message);
}

namespace {

std::string join_versions(const std::vector<std::string>& versions) {
  std::string out;
  for (const auto& v : versions) {
    if (!out.empty()) out += "、";
    out += v;
  }
  return out;
}

bool wins_over_other_attempt(const McpError& e) {
  return e.kind == McpErrorKind::AuthRequired || e.kind == McpErrorKind::RedirectRefused;
}

}  // namespace

McpError mcp_error_from_init(const InitFailure& f, bool over_http) {
  switch (f.kind) {
    case InitFailure::Kind::Closed:
      return over_http ? McpError::http(kHttpClosedText) : McpError::disconnected();
    case InitFailure::Kind::Transport:
      return mcp_error_from_transport(f.transport, over_http);
    case InitFailure::Kind::Server:
      return McpError::server(f.code, f.message);
    case InitFailure::Kind::VersionMismatch:
      return McpError::protocol("协议版本不兼容：客户端支持 " + join_versions(f.client_versions) +
                                "，服务端支持 " + join_versions(f.server_versions));
    case InitFailure::Kind::Cancelled:
      return McpError::protocol("连接已取消");
    case InitFailure::Kind::Both: {
      McpError classic =
          f.classic ? mcp_error_from_init(*f.classic, over_http) : McpError::protocol(f.message);
      if (wins_over_other_attempt(classic)) return classic;
      if (f.discover) {
        McpError discover = mcp_error_from_init(*f.discover, over_http);
        if (wins_over_other_attempt(discover)) return discover;
      }
      return classic;
    }
    case InitFailure::Kind::Other:
      if (f.request) return *f.request;
      break;
  }
  return McpError::protocol(f.message);
}

}  // namespace agent::mcp
