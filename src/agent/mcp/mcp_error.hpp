// The one error of every MCP client operation, its fixed texts, and the conversions of the
// connection's own failures (start-up, requests, transport) into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent::mcp {

enum class McpErrorKind : std::uint8_t {
  Spawn,
  Io,
  Server,
  Protocol,
  Timeout,
  Disconnected,
  Exited,
  AuthRequired,
  Http,
  RedirectRefused,
  Config,
};

struct McpError {
  McpErrorKind kind = McpErrorKind::Protocol;
  std::string text;          // the payload of the kinds that carry a text; Server: the message
  std::int64_t code = 0;     // Server
  std::uint16_t status = 0;  // RedirectRefused

  static McpError spawn(std::string text) { return {McpErrorKind::Spawn, std::move(text), 0, 0}; }
  static McpError io(std::string text) { return {McpErrorKind::Io, std::move(text), 0, 0}; }
  static McpError server(std::int64_t code, std::string message) {
    return {McpErrorKind::Server, std::move(message), code, 0};
  }
  static McpError protocol(std::string text) { return {McpErrorKind::Protocol, std::move(text), 0, 0}; }
  static McpError timeout() { return {McpErrorKind::Timeout, {}, 0, 0}; }
  static McpError disconnected() { return {McpErrorKind::Disconnected, {}, 0, 0}; }
  static McpError exited(std::string tail) { return {McpErrorKind::Exited, std::move(tail), 0, 0}; }
  static McpError auth_required(std::string text) {
    return {McpErrorKind::AuthRequired, std::move(text), 0, 0};
  }
  static McpError http(std::string text) { return {McpErrorKind::Http, std::move(text), 0, 0}; }
  static McpError redirect_refused(std::uint16_t status) {
    return {McpErrorKind::RedirectRefused, {}, 0, status};
  }
  static McpError config(std::string text) { return {McpErrorKind::Config, std::move(text), 0, 0}; }

  bool operator==(const McpError&) const = default;
};

// What users and the model see.
std::string mcp_error_display(const McpError& error);
// Whether a failed first handshake is worth one more try with the classic initialize: not when the
// server could not be started or reached in time, wants a log-in, redirected, or is misconfigured.
bool retry_with_classic_initialize(const McpError& error);

inline constexpr const char* kHttpClosedText = "连接已断开：服务端已关闭，请重连";
inline constexpr const char* kWrongResultKindText = "服务端返回了与请求不匹配的结果类型";

// One link of a transport failure's chain of causes, outermost first.
struct TransportLink {
  enum class Kind : std::uint8_t { Other, Io, Http };
  // The operating system's kinds that mean the peer is gone.
  enum class IoKind : std::uint8_t { ConnectionReset, NotConnected, BrokenPipe, UnexpectedEof, Other };

  Kind kind = Kind::Other;
  std::string description;
  IoKind io_kind = IoKind::Other;
  std::optional<McpError> http;  // Http: the HTTP transport's own conversion of its failure

  static TransportLink other(std::string description) {
    return {Kind::Other, std::move(description), IoKind::Other, std::nullopt};
  }
  static TransportLink io_error(IoKind kind, std::string description) {
    return {Kind::Io, std::move(description), kind, std::nullopt};
  }
  // The errno value's kind and the system's text.
  static TransportLink from_errno(int code, std::string description);
};

struct TransportError {
  std::vector<TransportLink> chain;  // never empty
};

// A failed request of a live connection.
struct RpcFailure {
  enum class Kind : std::uint8_t { Server, Transport, Closed, WrongKind, Cancelled, Timeout, Other };
  Kind kind = Kind::Other;
  std::int64_t code = 0;
  std::string message;  // Server: its message; Cancelled: the reason; Other: the description
  bool has_reason = false;
  TransportError transport;
};

// A failed start of the connection (the handshake).
struct InitFailure {
  enum class Kind : std::uint8_t { Closed, Transport, Server, VersionMismatch, Cancelled, Both, Other };
  Kind kind = Kind::Other;
  std::int64_t code = 0;
  std::string message;  // Server: its message; Other: the description
  // Other, when a request of the handshake failed: that request's own error, shown as it is.
  std::optional<McpError> request;
  TransportError transport;
  std::vector<std::string> client_versions;  // VersionMismatch
  std::vector<std::string> server_versions;
  std::shared_ptr<InitFailure> discover;  // Both: the discovery start-up's failure
  std::shared_ptr<InitFailure> classic;   // Both: the classic initialize's failure
};

McpError mcp_error_from_transport(const TransportError& error, bool over_http);
McpError mcp_error_from_service(const RpcFailure& failure, bool over_http);
McpError mcp_error_from_init(const InitFailure& failure, bool over_http);

}  // namespace agent::mcp
