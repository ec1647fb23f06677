/*
 * Speaks MCP over streamable HTTP: it posts a JSON-RPC message, opens the server's event stream,
 * or deletes a session. Each exchange builds its headers, waits for the response head and sorts
 * the status through a fixed series of checks, where an earlier match hides the later ones. Only
 * then is the body dealt with, either read up to a limit or moved with its exchange into an event
 * stream that checks the size before parsing. No session state is kept here: ids and tokens come
 * in as arguments, and a posted message's answer carries back the session id received.
 */
#include "agent/mcp/http_adapter.hpp"

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
using base::Json;
using std::chrono::milliseconds;

namespace {

// Not a deadline: when a wait passes without an event, the loops that use it simply wait again.
constexpr milliseconds kLongWait = std::chrono::hours(1);

// Accepts bytes 32 to 126 and tab. Empty text passes; DEL and bytes from 128 up do not.
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 || b > 126) && b != '\t') return false;
  }
  return true;
}

// Compact output. With the `replace` handler invalid UTF-8 becomes U+FFFD, where the default
// handler would throw.
std::string dump_message(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The scope parameter of a challenge, cut from the text as received.
std::optional<std::string> challenge_scope(std::string_view text) {
  // Lowering ASCII byte by byte keeps the length, so an offset found in `lower` is valid in
  // `text`, and the value keeps its own case.
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  const auto at = lower.find("scope=");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 6 characters of "scope=". In `Bearer scope="a b"` the name is at 7, `start` is 13,
  // the closing quote is at 17, and the 3 characters from 14 give "a b".
  const std::size_t start = at + 6;
  if (start < text.size() && text[start] == '"') {
    const auto close = text.find('"', start + 1);
    // An unclosed quote gives no scope at all. A closed but empty pair gives an empty string,
    // unlike the unquoted case below, where an empty value gives nothing.
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start + 1, close - start - 1));
  }
  std::size_t end = start;
  while (end < text.size()) {
    const char c = text[end];
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      break;
    ++end;
  }
  if (end == start) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// The session id of an answer: only a value of visible ASCII and tabs counts.
std::optional<std::string> answer_session_id(const net::HttpHeaders& headers) {
  const auto value = headers.find("mcp-session-id");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// Takes the id of the request it answers, so that the reply can be matched to it.
Json rpc_error(const Json& id, Json error) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(error);
  return out;
}

// A message with a "method" is a call from the server, even if it also has an "error" member, and
// does not count.
bool is_error_message(const Json& message) {
  return message.is_object() && message.contains("error") && message.contains("id") &&
         !message.contains("method");
}

}  // namespace

// Types that coroutine frames of this file hold need linkage.
namespace http_adapter_detail {

// The exchange travels with the head because the body is still to be read from it; whoever holds
// this owns the rest of the answer.
struct Opened {
  unsigned status = 0;
  net::HttpHeaders headers;
  net::HttpExchange exchange;
};

// Sends the request and waits for the answer's head.
asio::awaitable<HttpOutcome<Opened>> open_exchange(const HttpAdapter& adapter,
                                                   net::HttpClientRequest request) {
  net::HttpExchange exchange = adapter.client->open(std::move(request));
  for (;;) {
    auto event = co_await exchange.next(kLongWait);
    if (!event) co_return std::unexpected(StreamableHttpError::of(error_chain_text(event.error().message)));
    // An empty event means only that the wait ran out, so the wait starts again.
    if (!*event) continue;
    if ((*event)->kind == net::HttpEvent::Kind::Head)
      co_return Opened{(*event)->status, std::move((*event)->headers), std::move(exchange)};
    // Any other event before the head means that no usable answer will come.
    co_return std::unexpected(
        StreamableHttpError::of(HttpAdapterError::transport("connection closed before the response head")));
  }
}

struct Body {
  std::string bytes;  // at most the limit
  bool over = false;  // more came: the reading stopped there
};

// The body as it arrives, no further than `limit` bytes.
asio::awaitable<base::Result<Body>> read_body(net::HttpExchange& exchange, std::size_t limit) {
  Body body;
  for (;;) {
    auto event = co_await exchange.next(kLongWait);
    if (!event) co_return base::fail(std::move(event.error()));
    if (!*event) continue;
    // Only the End event completes a body; a connection error before it discards what was read.
    if ((*event)->kind == net::HttpEvent::Kind::End) co_return body;
    const std::string& data = (*event)->data;
    // `body.bytes` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 5 more add 2 and set `over`, while exactly 2 more fit and do not.
    if (data.size() > limit - body.bytes.size()) {
      body.bytes.append(data, 0, limit - body.bytes.size());
      body.over = true;
      co_return body;
    }
    body.bytes += data;
  }
}

}  // namespace http_adapter_detail

using http_adapter_detail::open_exchange;
using http_adapter_detail::read_body;

std::string http_adapter_error_text(const HttpAdapterError& e) {
  switch (e.kind) {
    case HttpAdapterError::Kind::Transport:
      return e.text;
    case HttpAdapterError::Kind::Redirect:
      return "远端重定向 " + std::to_string(e.status) + "（已按治理策略拒绝跟随）";
    case HttpAdapterError::Kind::Status:
      return "HTTP " + std::to_string(e.status) + e.detail;
  }
  return e.text;
}

std::string streamable_http_error_text(const StreamableHttpError& e) {
  switch (e.kind) {
    case StreamableHttpError::Kind::Client:
      return "streamable HTTP client error: " + http_adapter_error_text(e.client);
    case StreamableHttpError::Kind::AuthRequired:
      return "authorization required: " + e.www_authenticate;
    case StreamableHttpError::Kind::InsufficientScope:
      return "insufficient scope: " + e.www_authenticate;
    case StreamableHttpError::Kind::SessionExpired:
      return "session expired";
    case StreamableHttpError::Kind::UnexpectedContentType:
      return "unexpected content type: " + e.content_type.value_or("none");
    case StreamableHttpError::Kind::UnexpectedServerResponse:
      return "unexpected server response: " + e.text;
    case StreamableHttpError::Kind::NoEventStream:
      return "the server offers no event stream";
  }
  return {};
}

std::string sse_body_error_text(const SseBodyError& e) {
  // The size error carries only its limit, and its text is made here; the other kind brings its
  // own.
  if (e.kind == SseBodyError::Kind::TooLarge) return event_too_large_text(e.limit);
  return e.text;
}

// ---------------------------------------------------------------------------------------------
// The guarded event stream.

namespace http_adapter_detail {

// Appends each parsed event to the queue it points to, which must outlive the `feed` call it is
// passed to.
struct Collect {
  std::deque<net::SseEvent>* out;
  void operator()(net::SseEvent event) const { out->push_back(std::move(event)); }
};

}  // namespace http_adapter_detail

// The limit is kept beside the guard because the size error reports it.
EventStream::EventStream(net::HttpExchange exchange, std::uint64_t limit)
    : exchange_(std::move(exchange)), guard_(limit), limit_(limit) {}

// Hands out one item per call: queued events first, then a pending failure, then the end. The
// exchange is read only when none of these is waiting, so one chunk's events are delivered before
// the next chunk is fetched.
asio::awaitable<EventItem> EventStream::next(milliseconds wait) {
  for (;;) {
    if (!ready_.empty()) {
      EventItem item{EventItem::Kind::Event, std::move(ready_.front()), {}};
      ready_.pop_front();
      co_return item;
    }
    if (failure_) {
      EventItem item{EventItem::Kind::Error, {}, std::move(*failure_)};
      // Moving the value out leaves the optional engaged. Without the reset the same error would
      // come back on each call; with it, the failure is reported once and then the stream ends.
      failure_.reset();
      co_return item;
    }
    // Once ended, later calls return here and do not touch the exchange again.
    if (ended_) co_return EventItem{};
    auto event = co_await exchange_.next(wait);
    if (!event) {
      ended_ = true;
      failure_ = SseBodyError{SseBodyError::Kind::Body, event.error().message, 0};
      continue;
    }
    // Nothing came within `wait`. The stream stays usable, and the caller decides whether to call
    // again.
    if (!*event) co_return EventItem{EventItem::Kind::Idle, {}, {}};
    if ((*event)->kind == net::HttpEvent::Kind::End) {
      ended_ = true;
      continue;
    }
    if ((*event)->kind != net::HttpEvent::Kind::Data) continue;
    const std::string& data = (*event)->data;
    // The guard sees the bytes before the parser, so a chunk that breaks the limit is not parsed
    // at all.
    if (!guard_.feed(base::as_bytes(data))) {
      ended_ = true;
      failure_ = SseBodyError{SseBodyError::Kind::TooLarge, {}, limit_};
      continue;
    }
    // A chunk may complete no event, one or several. The loop then returns the first queued one or
    // reads on.
    parser_.feed(data, http_adapter_detail::Collect{&ready_});
  }
}

std::shared_ptr<EventStream> guarded_event_stream(net::HttpExchange exchange, std::uint64_t limit) {
  return std::make_shared<EventStream>(std::move(exchange), limit);
}

// ---------------------------------------------------------------------------------------------
// Shared routines.

void apply_bearer_auth(net::HttpHeaders& request, const std::optional<std::string>& token,
                       const HeaderMap& headers) {
  // Without a token no Authorization header is made here, though one among `headers` is still
  // passed on.
  if (token) request.add("Authorization", "Bearer " + *token);
  for (const auto& field : headers.fields()) request.add(field.name, field.value);
}

std::optional<std::string> response_content_type(const net::HttpHeaders& headers) {
  const auto value = headers.find("content-type");
  if (!value) return std::nullopt;
  // Parameters such as a charset stay in the text, which is why callers compare only its
  // beginning.
  return base::lossy_utf8(base::as_bytes(*value));
}

HttpAdapterError error_chain_text(std::string_view text, std::span<const std::string> sources) {
  std::string out(text);
  for (const std::string& source : sources) {
    // Skips a cause that the text already contains, so nothing is said twice: "connect failed:
    // timed out" with the sources "timed out" and "no route" gains only "no route".
    if (source.empty() || out.find(source) != std::string::npos) continue;
    out += "：";
    out += source;
  }
  return HttpAdapterError::transport(std::move(out));
}

// Returns an error for 401, 403 and the 3xx range, and nothing for other statuses, which the
// caller must still judge.
std::optional<StreamableHttpError> parse_auth_challenge(unsigned status, const net::HttpHeaders& headers) {
  if (status == 401 || status == 403) {
    StreamableHttpError e;
    const auto value = headers.find("www-authenticate");
    // A header with other bytes is ignored, but the status alone still decides the kind. The scope
    // search then runs on empty text and finds none.
    if (value && visible_ascii(*value)) e.www_authenticate = std::string(*value);
    if (status == 401) {
      e.kind = StreamableHttpError::Kind::AuthRequired;
    } else {
      e.kind = StreamableHttpError::Kind::InsufficientScope;
      e.scope = challenge_scope(e.www_authenticate);
    }
    return e;
  }
  if (status >= 300 && status <= 399)
    return StreamableHttpError::of(HttpAdapterError::redirect(static_cast<std::uint16_t>(status)));
  return std::nullopt;
}

// Joins the words of the body with single spaces and keeps at most 200 code points, so that an
// error stays on one short line.
std::string error_body_excerpt(std::string_view body) {
  std::string joined;
  for (const auto word : base::split_unicode_space(body)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // A blank body adds nothing, leaving the plain "HTTP 500" form of the message.
  if (joined.empty()) return {};
  std::size_t chars = 0;
  std::size_t cut = joined.size();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the count is of code points and the cut
    // falls on the first byte of one. Text of exactly 200 stays whole; the start of the 201st sets
    // the cut.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) {
      cut = i;
      break;
    }
    ++chars;
  }
  std::string out = "：" + joined.substr(0, cut);
  if (cut < joined.size()) out += "…";
  return out;
}

std::string json_body_too_large_text(std::size_t limit) {
  return "MCP 响应体超过 " + std::to_string(limit) + " 字节上限";
}

std::expected<Json, UnreadMessage> decode_server_message(std::string_view bytes) {
  auto value = read_server_message(bytes);
  if (!value) return value;
  // A call needs only "method", so notifications pass. An answer needs an "id" and a "result" or
  // "error": {"id":1,"result":{}} passes, {"id":1} does not. Arrays are refused, since neither
  // test accepts them.
  const bool is_call = value->is_object() && value->contains("method");
  const bool is_answer =
      value->is_object() && value->contains("id") && (value->contains("result") || value->contains("error"));
  if (!is_call && !is_answer) return std::unexpected(UnreadMessage{"not a JSON-RPC message", std::nullopt});
  return value;
}

// Yields only a well-formed error answer; a result or a call in the body counts as no error
// message.
std::optional<Json> parse_error_body(std::string_view body) {
  auto message = decode_server_message(body);
  if (!message || !is_error_message(*message)) return std::nullopt;
  return std::move(*message);
}

// True only for a message that expects an answer. A notification has no id, and a reply to the
// server has no method.
bool is_rpc_request(const Json& message) {
  return message.is_object() && message.contains("method") && message.contains("id");
}

std::optional<Json> discover_rejected_to_rpc_error(const Json& message, bool session_sent, unsigned status,
                                                   std::string_view body) {
  // 401 and 403 stay authorization matters, and once a session id was sent a rejection no longer
  // counts as a refusal of discovery.
  if (session_sent || status < 400 || status > 499 || status == 401 || status == 403) return std::nullopt;
  // The request test must come first: indexing a const JSON object by a key it lacks is undefined
  // behaviour.
  if (!is_rpc_request(message) || message["method"] != "server/discover") return std::nullopt;
  // Keeps the server's own error object but puts it under the request's id, whatever id the body
  // had.
  if (auto error = parse_error_body(body)) return rpc_error(message["id"], (*error)["error"]);
  // Without a readable error in the body one is made from the status, so the caller still gets a
  // JSON-RPC answer.
  Json error = Json::object();
  error["code"] = -32600;
  error["message"] = "server/discover rejected with HTTP " + std::to_string(status);
  return rpc_error(message["id"], std::move(error));
}

// ---------------------------------------------------------------------------------------------
// The three exchanges.

asio::awaitable<HttpOutcome<PostAnswer>> post_streamable_http(
    const HttpAdapter& adapter, std::string url, const Json& message, std::optional<std::string> session_id,
    std::optional<std::string> token, const HeaderMap& headers, std::uint64_t max_event_bytes) {
  // `message` and `headers` are references, and `message` is read again after the response
  // arrives, so the caller must keep them alive until the await ends.
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.add("Accept", kStreamAccept);
  apply_bearer_auth(request.headers, token, headers);
  // Remembered because a 404 means an expired session only if an id was sent.
  const bool session_sent = session_id.has_value();
  if (session_id) request.headers.add("Mcp-Session-Id", *session_id);
  request.body = dump_message(message);
  request.headers.add("Content-Type", "application/json");

  auto opened = co_await open_exchange(adapter, std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const unsigned status = opened->status;
  // Comes before any use of the body, so 401, 403 and redirects return without reading it.
  if (auto challenge = parse_auth_challenge(status, opened->headers)) co_return std::unexpected(*challenge);
  if (status == 202 || status == 204) co_return PostAnswer{};
  // Without a session id a 404 goes on to the error branch below, where it can still count as a
  // rejected discovery.
  if (status == 404 && session_sent)
    co_return std::unexpected(StreamableHttpError::of_kind(StreamableHttpError::Kind::SessionExpired));
  const auto content_type = response_content_type(opened->headers);
  auto answer_session = answer_session_id(opened->headers);
  const bool request_posted = is_rpc_request(message);
  // An empty success is enough for a message that expects no reply. For a request it falls through
  // and fails on its content or content type.
  if (is_2xx(status) && opened->headers.find("content-length") == std::optional<std::string_view>("0") &&
      !request_posted)
    co_return PostAnswer{};

  if (!is_2xx(status)) {
    auto body = co_await read_body(opened->exchange, kMaxErrorBodyBytes);
    // Only a body read to its end is parsed as JSON. A cut one still serves for the excerpt, and a
    // failed read leaves the text empty while the status is still reported.
    const bool whole = body && !body->over;
    // The limit may cut a multi-byte character in half; the conversion makes the text valid UTF-8
    // again.
    const std::string text = base::lossy_utf8(base::as_bytes(body ? body->bytes : std::string()));
    if (auto rejected = discover_rejected_to_rpc_error(message, session_sent, status, whole ? text : ""))
      co_return PostAnswer{PostAnswer::Kind::Message, std::move(*rejected), std::nullopt, nullptr};
    // A JSON-RPC error sent with a failing status is passed on as a message, so the caller sees
    // the server's own error and not just the HTTP status.
    if (whole && content_type && content_type->starts_with("application/json")) {
      if (auto error = parse_error_body(text))
        co_return PostAnswer{PostAnswer::Kind::Message, std::move(*error), std::move(answer_session),
                             nullptr};
    }
    co_return std::unexpected(StreamableHttpError::of(
        HttpAdapterError::status_error(static_cast<std::uint16_t>(status), error_body_excerpt(text))));
  }

  if (content_type && content_type->starts_with("text/event-stream")) {
    // The exchange moves into the stream, which reads the body from now on; this function returns
    // before any event has arrived.
    co_return PostAnswer{PostAnswer::Kind::Stream, nullptr, std::move(answer_session),
                         guarded_event_stream(std::move(opened->exchange), max_event_bytes)};
  }
  if (content_type && content_type->starts_with("application/json")) {
    auto body = co_await read_body(opened->exchange, kMaxJsonBodyBytes);
    if (!body) co_return std::unexpected(StreamableHttpError::of(error_chain_text(body.error().message)));
    if (body->over)
      co_return std::unexpected(
          StreamableHttpError::of(HttpAdapterError::transport(json_body_too_large_text(kMaxJsonBodyBytes))));
    auto decoded = decode_server_message(body->bytes);
    if (decoded)
      co_return PostAnswer{PostAnswer::Kind::Message, std::move(*decoded), std::move(answer_session),
                           nullptr};
    // Nobody waits for an answer to a notification or a reply, so an unreadable body is dropped
    // there. For a request it is an error.
    if (!request_posted) co_return PostAnswer{};
    StreamableHttpError e = StreamableHttpError::of_kind(StreamableHttpError::Kind::UnexpectedServerResponse);
    e.text = "响应不是合法的 JSON-RPC 消息（" + decoded.error().reason + "）" +
             error_body_excerpt(base::lossy_utf8(base::as_bytes(body->bytes)));
    co_return std::unexpected(std::move(e));
  }
  // Reached by a success whose type is missing or neither of the two above.
  StreamableHttpError e = StreamableHttpError::of_kind(StreamableHttpError::Kind::UnexpectedContentType);
  e.content_type = content_type;
  co_return std::unexpected(std::move(e));
}

asio::awaitable<HttpOutcome<std::shared_ptr<EventStream>>> get_event_stream(
    const HttpAdapter& adapter, std::string url, std::optional<std::string> session_id,
    std::optional<std::string> last_event_id, std::optional<std::string> token, const HeaderMap& headers,
    std::uint64_t max_event_bytes) {
  net::HttpClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.add("Accept", kStreamAccept);
  apply_bearer_auth(request.headers, token, headers);
  if (session_id) request.headers.add("Mcp-Session-Id", *session_id);
  // In server-sent events this names the last event received, letting the server resume after it.
  if (last_event_id) request.headers.add("Last-Event-Id", *last_event_id);

  auto opened = co_await open_exchange(adapter, std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const unsigned status = opened->status;
  // Has its own kind so that the caller can tell a server without an event stream from one that
  // failed.
  if (status == 405)
    co_return std::unexpected(StreamableHttpError::of_kind(StreamableHttpError::Kind::NoEventStream));
  if (auto challenge = parse_auth_challenge(status, opened->headers)) co_return std::unexpected(*challenge);
  // The body is not read here, so the message holds the status alone.
  if (!is_2xx(status))
    co_return std::unexpected(
        StreamableHttpError::of(HttpAdapterError::status_error(static_cast<std::uint16_t>(status), {})));
  const auto content_type = response_content_type(opened->headers);
  // A JSON content type is accepted too, and its body goes through the same guard and event
  // parser.
  if (content_type &&
      (content_type->starts_with("text/event-stream") || content_type->starts_with("application/json")))
    co_return guarded_event_stream(std::move(opened->exchange), max_event_bytes);
  StreamableHttpError e = StreamableHttpError::of_kind(StreamableHttpError::Kind::UnexpectedContentType);
  e.content_type = content_type;
  co_return std::unexpected(std::move(e));
}

asio::awaitable<HttpOutcome<void>> delete_http_session(const HttpAdapter& adapter, std::string url,
                                                       std::string session_id,
                                                       std::optional<std::string> token,
                                                       const HeaderMap& headers) {
  net::HttpClientRequest request;
  request.method = "DELETE";
  request.url = std::move(url);
  apply_bearer_auth(request.headers, token, headers);
  request.headers.add("Mcp-Session-Id", std::move(session_id));
  // An empty value keeps the HTTP client from adding its own default of that header.
  request.headers.add("Accept", "");
  request.headers.add("Content-Type", "");

  auto opened = co_await open_exchange(adapter, std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const unsigned status = opened->status;
  // A server that does not support deleting sessions counts as success, the same as a 2xx.
  if (status == 405) co_return HttpOutcome<void>{};
  if (auto challenge = parse_auth_challenge(status, opened->headers)) co_return std::unexpected(*challenge);
  if (is_2xx(status)) co_return HttpOutcome<void>{};
  // Any other status, 404 included, is returned as an error, and its body is left unread.
  co_return std::unexpected(
      StreamableHttpError::of(HttpAdapterError::status_error(static_cast<std::uint16_t>(status), {})));
}

}  // namespace agent::mcp
