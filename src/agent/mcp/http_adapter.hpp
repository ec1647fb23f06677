// The HTTP exchanges of the streamable HTTP transport: one POST per client message, the standing
// event stream (GET, resumed with "Last-Event-Id") and the session's DELETE, each answer classified
// into accepted, one JSON-RPC message, a size-guarded event stream or one of the transport's error
// kinds. The adapter keeps no state: every call brings the URL, session id and header map.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/mcp/oauth_helpers.hpp"
#include "agent/mcp/server_message.hpp"
#include "base/json_fwd.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/sse_lines.hpp"

namespace agent::mcp {

// Header name to value, names compared without regard to case; set() replaces.
using HeaderMap = net::HttpHeaders;

inline constexpr std::uint64_t kMaxEventBytes = 16777216;
// The bodies a post reads whole: a JSON answer (one message, as large as one event may be) and the
// body of a refused post (only its JSON-RPC error or an excerpt is used). A longer JSON answer
// fails the post with json_body_too_large_text; of a longer error body the first bytes serve.
inline constexpr std::size_t kMaxJsonBodyBytes = kMaxEventBytes;
inline constexpr std::size_t kMaxErrorBodyBytes = 65536;
inline constexpr const char* kStreamAccept = "text/event-stream, application/json";

struct HttpAdapterError {
  enum class Kind : std::uint8_t { Transport, Redirect, Status };
  Kind kind = Kind::Transport;
  std::string text;          // Transport
  std::uint16_t status = 0;  // Redirect, Status
  std::string detail;        // Status: empty, or a body excerpt beginning with "："

  static HttpAdapterError transport(std::string text) { return {Kind::Transport, std::move(text), 0, {}}; }
  static HttpAdapterError redirect(std::uint16_t status) { return {Kind::Redirect, {}, status, {}}; }
  static HttpAdapterError status_error(std::uint16_t status, std::string detail) {
    return {Kind::Status, {}, status, std::move(detail)};
  }
  bool operator==(const HttpAdapterError&) const = default;
};

std::string http_adapter_error_text(const HttpAdapterError& error);

// The transport's error kinds that the adapter produces.
struct StreamableHttpError {
  enum class Kind : std::uint8_t {
    Client,
    AuthRequired,
    InsufficientScope,
    SessionExpired,
    UnexpectedContentType,
    UnexpectedServerResponse,
    NoEventStream,
  };
  Kind kind = Kind::Client;
  HttpAdapterError client;                  // Client
  std::string www_authenticate;             // AuthRequired, InsufficientScope
  std::optional<std::string> scope;         // InsufficientScope
  std::optional<std::string> content_type;  // UnexpectedContentType
  std::string text;                         // UnexpectedServerResponse

  static StreamableHttpError of(HttpAdapterError e) {
    StreamableHttpError out;
    out.client = std::move(e);
    return out;
  }
  static StreamableHttpError of_kind(Kind kind) {
    StreamableHttpError out;
    out.kind = kind;
    return out;
  }
  bool operator==(const StreamableHttpError&) const = default;
};

// The transport's own text of the error, for its log lines.
std::string streamable_http_error_text(const StreamableHttpError& error);

struct SseBodyError {
  enum class Kind : std::uint8_t { Body, TooLarge };
  Kind kind = Kind::Body;
  std::string text;         // Body
  std::uint64_t limit = 0;  // TooLarge
};

std::string sse_body_error_text(const SseBodyError& error);

// One step of a guarded event stream.
struct EventItem {
  enum class Kind : std::uint8_t { Event, Error, End, Idle };
  Kind kind = Kind::End;
  net::SseEvent event;
  SseBodyError error;
};

// The events of one event-stream body, under the per-event size guard. After an error item the
// stream ends; events parsed before the failing chunk are handed out first.
class EventStream {
 public:
  EventStream(net::HttpExchange exchange, std::uint64_t limit);
  // The next item; Idle when `wait` passed without one (the body goes on).
  boost::asio::awaitable<EventItem> next(std::chrono::milliseconds wait);

 private:
  net::HttpExchange exchange_;
  EventStreamSizeGuard guard_;
  std::uint64_t limit_;
  net::SseEventParser parser_;
  std::deque<net::SseEvent> ready_;
  std::optional<SseBodyError> failure_;
  bool ended_ = false;
};

std::shared_ptr<EventStream> guarded_event_stream(net::HttpExchange exchange, std::uint64_t limit);

// One HTTP client, following no redirects, shared by every exchange of a connection.
struct HttpAdapter {
  std::shared_ptr<net::HttpClient> client;
};

struct PostAnswer {
  enum class Kind : std::uint8_t { Accepted, Message, Stream };
  Kind kind = Kind::Accepted;
  base::Json message;
  std::optional<std::string> session_id;
  std::shared_ptr<EventStream> stream;
};

template <class T>
using HttpOutcome = std::expected<T, StreamableHttpError>;

boost::asio::awaitable<HttpOutcome<PostAnswer>> post_streamable_http(
    const HttpAdapter& adapter, std::string url, const base::Json& message,
    std::optional<std::string> session_id, std::optional<std::string> token, const HeaderMap& headers,
    std::uint64_t max_event_bytes);

boost::asio::awaitable<HttpOutcome<std::shared_ptr<EventStream>>> get_event_stream(
    const HttpAdapter& adapter, std::string url, std::optional<std::string> session_id,
    std::optional<std::string> last_event_id, std::optional<std::string> token, const HeaderMap& headers,
    std::uint64_t max_event_bytes);

boost::asio::awaitable<HttpOutcome<void>> delete_http_session(const HttpAdapter& adapter, std::string url,
                                                              std::string session_id,
                                                              std::optional<std::string> token,
                                                              const HeaderMap& headers);

// "Authorization: Bearer <token>" when there is a token, then every entry of the map, appended.
void apply_bearer_auth(net::HttpHeaders& request, const std::optional<std::string>& token,
                       const HeaderMap& headers);
// The Content-Type as text (invalid UTF-8 replaced), or nothing.
std::optional<std::string> response_content_type(const net::HttpHeaders& headers);
// The error's text, then each cause that is not empty and not already in the text, after "：".
HttpAdapterError error_chain_text(std::string_view text, std::span<const std::string> sources = {});
// 401, 403 and 3xx as errors; nothing for any other status.
std::optional<StreamableHttpError> parse_auth_challenge(unsigned status, const net::HttpHeaders& headers);

// Runs of white space collapsed; "" or "：" and at most 200 characters, "…" when cut.
std::string error_body_excerpt(std::string_view body);
// "MCP 响应体超过 {limit} 字节上限"
std::string json_body_too_large_text(std::size_t limit);
// One server JSON-RPC message (read_server_message); only white space may follow the value, and a
// value that is not a call or an answer is refused with "not a JSON-RPC message".
std::expected<base::Json, UnreadMessage> decode_server_message(std::string_view bytes);
std::optional<base::Json> parse_error_body(std::string_view body);
std::optional<base::Json> discover_rejected_to_rpc_error(const base::Json& message, bool session_sent,
                                                         unsigned status, std::string_view body);

bool is_rpc_request(const base::Json& message);

}  // namespace agent::mcp
