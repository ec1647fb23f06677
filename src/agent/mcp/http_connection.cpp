/*
 * Carries JSON-RPC over HTTP: each outgoing message is a POST of its own, while POST answers and
 * events of a long-lived GET stream all go into one inbound queue that receive() drains. A state
 * object, held by shared_ptr in the transport and its coroutines, keeps the session id, the
 * headers and the last initialize request. The initialize answer fills in the session and the
 * protocol version header, the initialized notification then starts the GET stream, and shutdown()
 * stops that stream before it deletes the session. A post refused for an expired session brings
 * one new initialize and one repeat. The functions at the end put an RPC peer on the transport and
 * run its handshake under a time limit.
 */
#include "agent/mcp/http_connection.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "agent/mcp/http_headers.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
using base::Json;
using std::chrono::milliseconds;

namespace {

inline constexpr base::Logger kHttpLog{"agent::mcp::http"};
// The longest single wait before `stopped` is looked at again, both in sleeps and while the
// standing stream is quiet.
constexpr milliseconds kTick{100};

bool is_method(const Json& message, std::string_view method) {
  if (!message.is_object()) return false;
  const auto it = message.find("method");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == method;
}

// A message that could not be read still counts when its error names the id. A readable one must
// have the id and no method, because a server's own request may carry the same number:
// {"id":3,"result":{}} answers 3, {"id":3,"method":"ping"} does not.
bool answers(const Incoming& message, const Json& id) {
  if (!message) return message.error().answers && id == Json(*message.error().answers);
  return message->is_object() && !message->contains("method") && message->contains("id") &&
         (*message)["id"] == id;
}

}  // namespace

// Shared by the transport and its coroutines, so it lives until the last of them ends. The members
// above the mutex are set in the constructor and used without it. The mutex is held only for short
// blocks, never across a co_await.
struct StreamableHttpTransport::State {
  asio::any_io_executor executor;
  HttpAdapter adapter;
  StreamableHttpConfig config;
  base::QueueSender<Incoming> inbound;

  std::mutex lock;  // the members below
  std::optional<std::string> session_id;
  HeaderMap headers;
  std::optional<Json> initialize;  // the last initialize request, for a recovery
  // Not cleared again, so a second initialized notification through send() starts no second
  // stream.
  bool standing_started = false;
  std::optional<TaskEnd> standing_end;
  // Numbers the transport's own initialize requests, so each recovery has a distinct id.
  std::uint64_t recoveries = 0;

  std::atomic<bool> stopped{false};

  State(asio::any_io_executor ex, HttpAdapter a, StreamableHttpConfig c, base::QueueSender<Incoming> in)
      : executor(std::move(ex)), adapter(std::move(a)), config(std::move(c)), inbound(std::move(in)) {
    headers = config.headers;
  }

  // Copies both under the lock, so a request can suspend without holding it and keeps its values
  // if a recovery changes the state meanwhile.
  std::pair<std::optional<std::string>, HeaderMap> snapshot() {
    std::lock_guard held(lock);
    return {session_id, headers};
  }

  // The initialize answer: its session id and its negotiated protocol version.
  void adopt_session(const std::optional<std::string>& id) {
    std::lock_guard held(lock);
    // An answer without a session id clears the previous one.
    session_id = id;
  }
  // Without a string at result.protocolVersion, as in an error answer, the headers stay as they
  // are.
  void adopt_version(const Json& answer) {
    if (!answer.is_object()) return;
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return;
    const auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string()) return;
    std::lock_guard held(lock);
    headers.set("mcp-protocol-version", version->get<std::string>());
  }

  void deliver(Incoming message) { (void)inbound.push(std::move(message)); }
};

namespace {

using HttpState = StreamableHttpTransport::State;

// Sleeps in slices so that a stop ends the wait early: 250 ms becomes 100, 100 and 50.
asio::awaitable<void> sleep_for(const std::shared_ptr<HttpState>& state, milliseconds total) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + total;
  while (!state->stopped && std::chrono::steady_clock::now() < until) {
    timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(kTick, until - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The reconnection wait for a count n of failed openings: base × 2^n (the factor stops growing at 2^32).
milliseconds policy_delay(milliseconds base, std::uint64_t n) {
  // The cap keeps the shift below the 64-bit width, where it would be undefined. With a base of
  // 1000 ms, n = 3 gives 8000 ms; n = 40 gives the same as n = 32.
  const std::uint64_t factor = std::uint64_t{1} << std::min<std::uint64_t>(n, 32);
  return milliseconds(static_cast<milliseconds::rep>(static_cast<std::uint64_t>(base.count()) * factor));
}

// One event's data as a server message; an event without data carries none, and one whose data
// does not read is skipped unless it answers a request.
std::optional<Incoming> event_message(const net::SseEvent& event) {
  if (event.data.empty()) return std::nullopt;
  auto decoded = decode_server_message(event.data);
  if (!decoded) {
    kHttpLog.warn("MCP HTTP 事件不是合法的 JSON-RPC 消息，已跳过", {{"error", decoded.error().reason}});
    if (!decoded.error().answers) return std::nullopt;
  }
  return decoded;
}

// Reads a post's event stream until the answer to `id` (when a request was posted) has arrived;
// every message goes to the connection, and an initialize answer also gives the negotiated
// version. The stream's error when it failed before the answer (an event over the size limit, a
// broken body): the post's caller gets it.
asio::awaitable<std::optional<SseBodyError>> read_post_stream(const std::shared_ptr<HttpState>& state,
                                                              EventStream& stream, const Json* id,
                                                              bool initialize) {
  for (;;) {
    EventItem item = co_await stream.next(std::chrono::hours(1));
    switch (item.kind) {
      case EventItem::Kind::Idle:
        // The hour is no limit on the answer; an idle result just starts the next wait.
        continue;
      case EventItem::Kind::End:
        // A stream that ends without the answer is not reported as an error.
        co_return std::nullopt;
      case EventItem::Kind::Error:
        kHttpLog.warn("MCP HTTP 响应事件流出错：" + sse_body_error_text(item.error));
        co_return std::move(item.error);
      case EventItem::Kind::Event:
        break;
    }
    auto message = event_message(item.event);
    if (!message) continue;
    // Worked out before the message is moved away. With a null id nothing is awaited, so reading
    // goes on to the end of the stream.
    const bool done = id != nullptr && answers(*message, *id);
    // The version is stored before delivery, so whatever is posted in reaction to this answer
    // already carries the header.
    if (done && initialize && *message) state->adopt_version(**message);
    state->deliver(std::move(*message));
    if (done) co_return std::nullopt;
  }
}

// The standing event stream: opened once the session is initialised, resumed with the last event id.
asio::awaitable<void> standing_stream(std::shared_ptr<HttpState> state, TaskEndMark mark) {
  std::optional<std::string> last_event_id;
  std::optional<std::uint64_t> announced_ms;
  std::uint64_t failures = 0;
  bool first = true;
  const milliseconds retry_base = state->config.retry_base;
  try {
    while (!state->stopped) {
      // Taken anew for each opening, so a reconnection after a recovery uses the new session id.
      auto [session, headers] = state->snapshot();
      auto opened = co_await get_event_stream(state->adapter, state->config.url, session, last_event_id,
                                              std::nullopt, headers, state->config.max_event_bytes);
      if (!opened) {
        const auto kind = opened.error().kind;
        if (kind == StreamableHttpError::Kind::NoEventStream) {
          kHttpLog.debug("MCP HTTP 服务端不提供事件流");
          break;
        }
        // Only a stream that has opened once is worth retrying; a failure of the very first
        // opening ends the task.
        if (first) {
          kHttpLog.error("MCP HTTP 事件流打开失败：" + streamable_http_error_text(opened.error()));
          break;
        }
        if (kind == StreamableHttpError::Kind::AuthRequired ||
            kind == StreamableHttpError::Kind::InsufficientScope)
          break;
        ++failures;
        // The count is raised first, so a base of 1000 ms waits 2000, 4000, then 8000 ms. The
        // server's retry time is a lower bound: 5000 ms turns these into 5000, 5000 and 8000.
        milliseconds wait = policy_delay(retry_base, failures);
        if (announced_ms) wait = std::max(wait, milliseconds(*announced_ms));
        co_await sleep_for(state, wait);
        continue;
      }
      first = false;
      std::shared_ptr<EventStream> stream = std::move(*opened);
      bool resume_now = false;
      while (!state->stopped) {
        EventItem item = co_await stream->next(kTick);
        if (item.kind == EventItem::Kind::Idle) continue;
        if (item.kind == EventItem::Kind::End) break;
        if (item.kind == EventItem::Kind::Error) {
          kHttpLog.warn("MCP HTTP 事件流中断：" + sse_body_error_text(item.error));
          // A broken stream is reopened at once, while one that ended normally waits first.
          resume_now = true;
          break;
        }
        // Recorded before the data is decoded, so an event that is skipped still moves the resume
        // point. An event without an id leaves it alone.
        if (item.event.id) last_event_id = item.event.id;
        if (item.event.retry_ms) announced_ms = item.event.retry_ms;
        if (auto message = event_message(item.event)) state->deliver(std::move(*message));
      }
      failures = 0;
      if (state->stopped) break;
      if (!resume_now)
        co_await sleep_for(state, announced_ms ? milliseconds(*announced_ms) : policy_delay(retry_base, 0));
    }
  } catch (const std::exception& e) {
    kHttpLog.debug(std::string("MCP HTTP 事件流任务结束：") + e.what());
  }
  (void)mark;
}

}  // namespace

// Delegates so that one queue can be split: the sender goes into the shared state, the receiver
// stays in the transport.
StreamableHttpTransport::StreamableHttpTransport(asio::any_io_executor executor, HttpAdapter adapter,
                                                 StreamableHttpConfig config)
    : StreamableHttpTransport(base::make_queue<Incoming>(executor, 0), executor, std::move(adapter),
                              std::move(config)) {}

StreamableHttpTransport::StreamableHttpTransport(
    std::pair<base::QueueSender<Incoming>, base::QueueReceiver<Incoming>> queue,
    asio::any_io_executor executor, HttpAdapter adapter, StreamableHttpConfig config)
    : state_(std::make_shared<State>(std::move(executor), std::move(adapter), std::move(config),
                                     std::move(queue.first))),
      inbound_(std::move(queue.second)) {}

// Only raises the flag; the standing task owns the state too and ends at its next check. Waiting
// for it and deleting the session is left to shutdown().
StreamableHttpTransport::~StreamableHttpTransport() { state_->stopped = true; }

asio::awaitable<std::expected<std::optional<Incoming>, TransportError>> StreamableHttpTransport::receive() {
  auto message = co_await inbound_.next();
  co_return std::move(message);
}

namespace {

// One post and the reading of its answer; the messages go to the connection.
asio::awaitable<HttpOutcome<void>> post_and_deliver(std::shared_ptr<HttpState> state, const Json& message) {
  const bool initialize = is_method(message, "initialize") && message.contains("id");
  auto [session, headers] = state->snapshot();
  // An initialize opens a new session, so it goes out without the old id.
  if (initialize) session.reset();
  auto answer = co_await post_streamable_http(state->adapter, state->config.url, message, session,
                                              std::nullopt, headers, state->config.max_event_bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Done before the body is read, so posts made while an answer stream is still running already
  // use the new session.
  if (initialize && answer->kind != PostAnswer::Kind::Accepted) state->adopt_session(answer->session_id);
  switch (answer->kind) {
    case PostAnswer::Kind::Accepted:
      break;
    case PostAnswer::Kind::Message:
      if (initialize) state->adopt_version(answer->message);
      state->deliver(std::move(answer->message));
      break;
    case PostAnswer::Kind::Stream: {
      // Null for notifications and for answers to the server; their stream is read to its end and
      // a failure in it does not fail the post. The pointer refers into `message`, which must
      // outlive the reading.
      const Json* id = message.contains("id") && message.contains("method") ? &message["id"] : nullptr;
      auto failed = co_await read_post_stream(state, *answer->stream, id, initialize);
      if (failed && id != nullptr)
        co_return std::unexpected(
            StreamableHttpError::of(HttpAdapterError::transport(sse_body_error_text(*failed))));
      break;
    }
  }
  co_return HttpOutcome<void>{};
}

// A new session after the old one expired: initialize again (under an id of the transport's own,
// so its answer reaches no waiting request) and the initialized notification.
asio::awaitable<bool> reinitialize(std::shared_ptr<HttpState> state) {
  Json request;
  {
    std::lock_guard held(state->lock);
    // Without an earlier initialize there is nothing to repeat, and the caller keeps its expiry
    // error.
    if (!state->initialize) co_return false;
    request = *state->initialize;
    request["id"] = "zel-reinit-" + std::to_string(++state->recoveries);
    state->session_id.reset();
  }
  kHttpLog.warn("MCP HTTP 会话已失效（HTTP 404），重新初始化");
  auto posted = co_await post_and_deliver(state, request);
  if (!posted) {
    kHttpLog.warn("MCP HTTP 会话重建失败：" + streamable_http_error_text(posted.error()));
    co_return false;
  }
  Json initialized = Json::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "notifications/initialized";
  // Goes through post_and_deliver, not send(), so a recovery can't start another recovery or a
  // second standing stream.
  auto sent = co_await post_and_deliver(state, initialized);
  co_return sent.has_value();
}

}  // namespace

asio::awaitable<std::expected<void, TransportError>> StreamableHttpTransport::send(const Json& message) {
  auto state = state_;
  if (is_method(message, "initialize") && message.contains("id")) {
    std::lock_guard held(state->lock);
    state->initialize = message;
  }
  auto posted = co_await post_and_deliver(state, message);
  if (!posted && posted.error().kind == StreamableHttpError::Kind::SessionExpired) {
    // One repeat only: if it fails too, its error is returned; if the recovery fails, the first
    // error stands.
    if (co_await reinitialize(state)) posted = co_await post_and_deliver(state, message);
  }
  if (!posted) co_return std::unexpected(http_transport_error(posted.error()));
  if (is_method(message, "notifications/initialized")) {
    std::optional<TaskEndMark> mark;
    {
      std::lock_guard held(state->lock);
      // exchange returns the old value, so just the first caller gets in. The end handle is stored
      // under the same lock with which shutdown() takes it.
      if (!std::exchange(state->standing_started, true)) {
        auto [started, end] = make_task_end(state->executor);
        state->standing_end = std::move(end);
        mark = std::move(started);
      }
    }
    // Started outside the lock: the task may begin at once on this thread.
    if (mark)
      base::spawn_detached(state->executor, "mcp standing stream", standing_stream(state, std::move(*mark)));
  }
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<void> StreamableHttpTransport::shutdown() {
  auto state = state_;
  // Set before the wait below, which relies on the standing task seeing it.
  state->stopped = true;
  std::optional<TaskEnd> standing;
  std::optional<std::string> session;
  HeaderMap headers;
  {
    std::lock_guard held(state->lock);
    standing = std::move(state->standing_end);
    // A moved-from optional still counts as filled, so it is emptied explicitly. With the session
    // id taken as well, a second shutdown neither waits nor sends another DELETE.
    state->standing_end.reset();
    session = std::exchange(state->session_id, std::nullopt);
    headers = state->headers;
  }
  // At most one second; the DELETE follows whether or not the task has ended.
  if (standing) (void)co_await wait_task_end(*standing, Duration(std::chrono::seconds(1)));
  if (!session) co_return;
  // Two layers: the outer result tells whether the time limit was met, the inner one how the
  // DELETE went. Both are only logged, so shutdown goes on regardless.
  auto deleted = co_await base::with_timeout(
      delete_http_session(state->adapter, state->config.url, *session, std::nullopt, headers),
      state->config.delete_limit);
  if (!deleted) {
    kHttpLog.debug("MCP HTTP 会话删除超时");
  } else if (!*deleted) {
    kHttpLog.debug("MCP HTTP 会话删除失败：" + streamable_http_error_text(deleted->error()));
  } else {
    kHttpLog.debug("MCP HTTP 会话已删除");
  }
}

// ---------------------------------------------------------------------------------------------
// The connection set-up.

asio::awaitable<McpResult<std::shared_ptr<McpSession>>> open_http_connection(
    Duration timeout, std::shared_ptr<net::HttpClient> client, std::string url, HeaderMap headers,
    bool legacy_only, HttpConnectOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  StreamableHttpConfig config;
  config.url = std::move(url);
  config.headers = std::move(headers);
  config.retry_base = options.retry_base;
  auto notifications = NotificationSender::make_channel(executor);
  auto peer = std::make_shared<RpcPeer>(
      std::make_unique<StreamableHttpTransport>(executor, HttpAdapter{std::move(client)}, std::move(config)),
      mcp_client_info(notifications));
  TaskEnd loop = peer->start(executor);
  auto started =
      co_await base::with_timeout(peer->handshake(offered_protocol_versions(legacy_only)), timeout);
  if (started && *started) {
    // Requests get their own limit if one is set, otherwise the connect timeout: with 30 s and no
    // request_timeout, requests also have 30 s.
    co_return spawn_connection_task(executor, McpConnection::Kind::Http, std::move(peer), std::move(loop),
                                    std::move(notifications), options.request_timeout.value_or(timeout),
                                    nullptr);
  }
  peer->cancel();
  // Cancellation by the caller is thrown as operation_aborted, so it isn't mistaken for a timeout
  // and connect_http_with_retry doesn't try again.
  if (!started && started.error() == base::cancelled_error())
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::unexpected(started ? mcp_error_from_init(started->error(), true) : McpError::timeout());
}

// The first attempt gets copies because the second may need the same values. Each attempt has the
// full timeout, so with 10 s the two together can take about 20 s.
asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_http_with_retry(
    Duration timeout, std::shared_ptr<net::HttpClient> client, std::string url, HeaderMap headers,
    HttpConnectOptions options) {
  auto first = co_await open_http_connection(timeout, client, url, headers, false, options);
  if (first) co_return first;
  if (!retry_with_classic_initialize(first.error())) co_return first;
  kHttpLog.warn("MCP HTTP 双代握手失败（" + mcp_error_display(first.error()) +
                "），改用传统 initialize 重连一次");
  co_return co_await open_http_connection(timeout, std::move(client), std::move(url), std::move(headers),
                                          true, options);
}

}  // namespace agent::mcp
