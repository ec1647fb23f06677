/*
 * Runs JSON-RPC over a message transport, with one implementation that exchanges newline-delimited
 * JSON with a child process, and performs the opening handshake. A single service loop does the
 * receiving: route replies to server requests, publishes list changes, or passes an answer on to
 * the request waiting for it. request files a one-slot queue under a fresh id in pending_ before
 * it sends, then waits on that queue, so no answer arrives unless start has set the loop running.
 * pending_, ended_ and end_error_ change together under pending_lock_; after end_loop, waiting and
 * new requests fail with the stored cause.
 */
#include "agent/mcp/rpc_peer.hpp"

#include <array>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
using base::Json;

namespace {

inline constexpr base::Logger kPeerLog{"agent::mcp"};
inline constexpr const char* kUnreadAnswerText = "服务端的响应无法读取：";

// The errno value at the end of our own system error texts ("… (os error 32)"), or 0.
int errno_of(const std::string& text) {
  constexpr std::string_view kMark = "(os error ";
  // The last mark wins, so an earlier one quoted inside the text is ignored. For "Broken pipe (os
  // error 32)" atoi starts at "32)" and stops at the bracket, giving 32.
  const auto at = text.rfind(kMark);
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + kMark.size());
}

TransportError io_failure(const std::string& text) {
  return TransportError{{TransportLink::from_errno(errno_of(text), text)}};
}

// Indent -1 keeps the message on one line, which the line framing depends on; line feeds inside
// strings come out escaped. The replace handler turns invalid UTF-8 into a substitute character
// where the default would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

namespace rpc_peer_detail {

// Removes one entry at scope exit. It takes the lock itself, so it must not be destroyed while the
// same thread holds that mutex, and both references must outlive it. Erasing an id that deliver
// has already removed does nothing.
template <class Map>
struct EraseOnExit {
  std::mutex& lock;
  Map& map;
  std::int64_t id;
  ~EraseOnExit() {
    std::lock_guard held(lock);
    map.erase(id);
  }
};

}  // namespace rpc_peer_detail

// ---------------------------------------------------------------------------------------------
// The stdio transport.

asio::awaitable<std::expected<std::optional<Incoming>, TransportError>> StdioLineTransport::receive() {
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    // Resumes after the bytes already searched, so a long line arriving in many chunks is not
    // rescanned from its start. With pos_ 0 and 10 bytes without a line feed, scan_ becomes 10 and
    // the next search begins at offset 10.
    const auto lf = buffer_.find('\n', pos_ + scan_);
    if (lf != std::string::npos) {
      std::string_view line(buffer_.data() + pos_, lf - pos_);
      // The line is consumed before it is parsed, so one that cannot be read is not met again.
      // `line` is a view into buffer_ and holds only until buffer_ is next changed.
      pos_ = lf + 1;
      scan_ = 0;
      if (line.size() > kMaxMessageLine) break;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto message = read_server_message(line);
      if (!message) {
        kPeerLog.warn("MCP 服务端输出了无法解析的一行，已跳过",
                      {{"bytes", line.size()}, {"error", message.error().reason}});
        // An unreadable line is passed on only if it names the request it answers; the service
        // loop then fails that request instead of leaving it waiting.
        if (!message.error().answers) continue;
      }
      co_return std::optional<Incoming>(std::move(message));
    }
    scan_ = buffer_.size() - pos_;
    // The limit is checked on unfinished lines too, otherwise a server that never sends a line
    // feed would grow buffer_ without bound. Both breaks lead to the size error at the end.
    if (scan_ > kMaxMessageLine) break;
    // Consumed bytes are dropped only once they make up at least half the buffer, which keeps the
    // moving cheap: at size 100 and pos_ 60, 40 bytes move. scan_ counts from pos_, so it stays
    // right.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    const auto n = co_await child_->read_stdout(chunk);
    if (!n) {
      // Cancellation leaves as an exception, so it is not mistaken for an I/O failure of the
      // server.
      if (n.error() == base::cancelled_error())
        throw boost::system::system_error(asio::error::operation_aborted);
      co_return std::unexpected(io_failure(n.error().message));
    }
    // Zero bytes mean the end of the output. A last line without its line feed is not delivered.
    if (*n == 0) co_return std::optional<Incoming>();
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return std::unexpected(TransportError{
      {TransportLink::other("服务端单条消息超过 " + std::to_string(kMaxMessageLine) + " 字节上限")}});
}

StdioLineTransport::StdioLineTransport(std::shared_ptr<base::ChildProcess> child)
    : child_(child), writer_(std::make_shared<Writer>()) {
  // The writer shares ownership of the child, so a detached write can finish after the transport
  // itself is gone.
  writer_->child = std::move(child);
}

namespace rpc_peer_detail {

// Everything is taken by value because this runs detached and may outlive the send that started
// it. The lock is held across the whole write, which keeps lines from mixing. The push result is
// ignored, as the sender may have stopped waiting.
asio::awaitable<void> write_line(std::shared_ptr<StdioLineTransport::Writer> writer, std::string line,
                                 base::QueueSender<base::Status> done) {
  base::AsyncLock held = co_await writer->write_lock.lock();
  (void)done.push(co_await writer->child->write_stdin(base::as_bytes(line)));
}

}  // namespace rpc_peer_detail

asio::awaitable<std::expected<void, TransportError>> StdioLineTransport::send(const Json& message) {
  const auto executor = co_await asio::this_coro::executor;
  auto [done, outcome] = base::make_queue<base::Status>(executor, 1);
  // Writing in a separate task means that cancelling the caller abandons only the wait below, not
  // a half-written line.
  base::spawn_detached(executor, "mcp line write",
                       rpc_peer_detail::write_line(writer_, dump(message) + "\n", std::move(done)));
  auto written = co_await outcome.next();
  // An empty `written` means the task ended without reporting a status; it becomes "write
  // abandoned", which carries no errno mark and so yields 0.
  if (written && *written) co_return std::expected<void, TransportError>{};
  co_return std::unexpected(io_failure(written ? written->error().message : "write abandoned"));
}

// ---------------------------------------------------------------------------------------------
// Handler and offer.

McpClientHandler mcp_client_info(const NotificationSender& notifications) {
  Json info = Json::object();
  info["protocolVersion"] = kLegacyProtocolVersion;
  info["capabilities"] = Json::object();
  info["clientInfo"] = Json{{"name", kClientName}, {"version", kClientVersion}};
  return McpClientHandler{std::move(info), notifications};
}

std::optional<ProtocolOffer> offered_protocol_versions(bool legacy_only) {
  // Without an offer, handshake skips discovery and goes straight to initialize.
  if (legacy_only) return std::nullopt;
  return ProtocolOffer{{kPreferredProtocolVersion}, kLegacyProtocolVersion};
}

// ---------------------------------------------------------------------------------------------
// The peer.

RpcPeer::RpcPeer(std::unique_ptr<McpTransport> transport, McpClientHandler handler)
    : transport_(std::move(transport)), handler_(std::move(handler)) {}

TaskEnd RpcPeer::start(const asio::any_io_executor& executor) {
  // Must exist before the loop is spawned, because wait_stop awaits it.
  stop_signal_ = std::make_unique<base::WakeSignal>(executor);
  auto [mark, end] = make_task_end(executor);
  base::spawn_detached(executor, "mcp service loop", service_loop(std::move(mark)));
  return std::move(end);
}

void RpcPeer::cancel() {
  // The flag is set before the wake, since wait_stop checks it again on waking. A cancel before
  // start is kept as well: the loop then makes no pass and goes straight to end_loop.
  stopped_ = true;
  if (stop_signal_) stop_signal_->notify();
}

asio::awaitable<bool> RpcPeer::wait_stop() {
  while (!stopped_) co_await stop_signal_->wait();
  co_return true;
}

asio::awaitable<void> RpcPeer::service_loop(TaskEndMark mark) {
  // Keeps the peer alive while the loop runs; the peer must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<TransportError> failure;
  try {
    while (!stopped_) {
      // Receiving races against the stop signal, and the first to finish cancels the other. This
      // is how cancel() interrupts a receive that is waiting for data.
      auto [order, receive_error, received, stop_error, stop] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, transport_->receive(), asio::deferred),
              asio::co_spawn(executor, wait_stop(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::deferred);
      (void)stop_error;
      (void)stop;
      // Index 0 is the receive, so any other winner means stop. An exception thrown inside
      // receive() arrives as receive_error rather than in the catch below, and ends the loop with
      // no stored failure: waiting requests then see Closed, not Transport.
      if (order[0] != 0 || receive_error) break;
      if (!received) {
        failure = std::move(received.error());
        break;
      }
      if (!*received) break;
      Incoming& incoming = **received;
      if (incoming) {
        route(std::move(*incoming), executor);
      } else if (incoming.error().answers) {
        deliver(*incoming.error().answers, Answer{Answer::Kind::Unread, nullptr, 0, incoming.error().reason});
      }
    }
  } catch (const std::exception& e) {
    failure = TransportError{{TransportLink::other(e.what())}};
  }
  // Waiting requests are released before shutdown is awaited, so a slow shutdown does not hold
  // them up.
  end_loop(std::move(failure));
  co_await transport_->shutdown();
  (void)mark;
}

void RpcPeer::end_loop(std::optional<TransportError> error) {
  // Declared outside the locked block so that the senders are destroyed after the mutex is
  // released; requests woken by this call closed_failure, which takes the same mutex.
  std::map<std::int64_t, base::QueueSender<Answer>> waiting;
  {
    std::lock_guard lock(pending_lock_);
    // Set in the same critical section as the swap. A request therefore either registers earlier
    // and is swapped out here, or sees ended_ and fails; none can slip in between and wait
    // forever.
    ended_ = true;
    end_error_ = std::move(error);
    waiting.swap(pending_);
  }
  // Releasing the senders ends every waiting request as a closed connection.
}

RpcFailure RpcPeer::closed_failure() {
  std::lock_guard lock(pending_lock_);
  RpcFailure failure;
  if (end_error_) {
    failure.kind = RpcFailure::Kind::Transport;
    // Copied, not moved, because several requests may each need the same cause.
    failure.transport = *end_error_;
  } else {
    failure.kind = RpcFailure::Kind::Closed;
  }
  return failure;
}

namespace {

Json error_reply(const Json& id, int code, const char* message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

asio::awaitable<void> send_reply(std::shared_ptr<RpcPeer> peer, McpTransport* transport, Json reply) {
  (void)peer;  // keeps the transport alive
  (void)co_await transport->send(reply);
}

std::optional<std::int64_t> integer_id(const Json& id) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned values.
  // 9223372036854775808, one above INT64_MAX, gives nothing instead of wrapping to a negative id.
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

// The request number an id of another form reads as: digits written as text, or a float with no
// fraction.
std::optional<std::int64_t> id_read_as_number(const Json& id) {
  std::int64_t value = 0;
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12" gives 12, while "12a", " 12" and "" give nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  if (id.is_number_float()) {
    const double number = id.get<double>();
    // The range test runs before the cast, since converting an out-of-range double is undefined.
    // Written as a negation, it also rejects NaN. Below 9.0e15 a double holds whole numbers
    // exactly: 7.0 gives 7, 7.5 gives nothing.
    if (!(number >= 0 && number < 9.0e15) || number != static_cast<double>(static_cast<std::int64_t>(number)))
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

void RpcPeer::route(Json message, const asio::any_io_executor& executor) {
  if (!message.is_object()) return;
  const auto method = message.find("method");
  const auto id = message.find("id");
  // A "method" member marks a request or notification from the server; without one the message is
  // treated as an answer.
  if (method != message.end()) {
    if (!method->is_string()) return;
    if (id != message.end()) {
      Json reply = *method == "ping" ? Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", Json::object()}}
                                     : error_reply(*id, -32601, "Method not found");
      // Replies go out from their own task, so a slow write does not stop the loop from reading.
      base::spawn_detached(executor, "mcp reply",
                           send_reply(shared_from_this(), transport_.get(), std::move(reply)));
      return;
    }
    if (*method == "notifications/tools/list_changed" || *method == "notifications/prompts/list_changed") {
      // Rebuilt from the method alone; subscribers do not receive any params the server sent.
      Json value = Json::object();
      value["jsonrpc"] = "2.0";
      value["method"] = *method;
      handler_.notifications.publish(std::move(value));
    }
    return;
  }
  if (id == message.end()) return;
  Answer answer;
  // "error" takes precedence when both members are present. With neither, the answer stays a
  // Result holding null.
  if (const auto error = message.find("error"); error != message.end()) {
    answer.kind = Answer::Kind::Error;
    // Internal error in JSON-RPC, kept when the server's error is not an object or its code is not
    // an integer that fits.
    answer.code = -32603;
    if (error->is_object()) {
      if (const auto c = error->find("code"); c != error->end()) {
        if (auto code = integer_id(*c)) answer.code = *code;
      }
      if (const auto m = error->find("message"); m != error->end() && m->is_string())
        answer.message = m->get<std::string>();
    }
  } else if (const auto result = message.find("result"); result != message.end()) {
    answer.result = std::move(*result);
  }
  const auto number = integer_id(*id);
  // next_id_ is the next number to give out, so with next_id_ at 5 the ids 0 to 4 go to deliver,
  // while 5 or -1 counts as unmatched.
  if (number && *number >= 0 && *number < next_id_.load()) {
    deliver(*number, std::move(answer));  // a late answer of an id this peer gave is dropped there
    return;
  }
  deliver_unmatched(*id, std::move(answer));
}

void RpcPeer::deliver_unmatched(const Json& id, Answer answer) {
  // An answer under an id no request carries (a number written as text, a number never given,
  // null): while one request waits it can be only that one's, which learns so now rather than at
  // its time-out. Other text ids are the transport's own requests (a renewed session's handshake).
  if (id.is_string()) {
    const auto& digits = id.get_ref<const std::string&>();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
  } else if (!id.is_number() && !id.is_null()) {
    return;
  }
  std::string text = "回答的 id " + id.dump() + " 对不上任何请求";
  if (answer.kind == Answer::Kind::Error && !answer.message.empty()) text += "（" + answer.message + "）";
  // Suppose next_id_ is 5 and only request 4 waits. Ids "4", 99 and null each fail request 4 as
  // Unread, while "2" is dropped as a late answer to request 2. With two requests waiting, nothing
  // is delivered, since the answer could belong to either.
  std::lock_guard lock(pending_lock_);
  if (pending_.size() != 1) return;
  // One that reads as the number of a request given before, not the waiting one, is a late answer
  // of that request (a second answer of it): dropped, as such answers under the number itself are.
  if (const auto read = id_read_as_number(id);
      read && *read >= 0 && *read < next_id_.load() && *read != pending_.begin()->first)
    return;
  Answer unread;
  unread.kind = Answer::Kind::Unread;
  unread.message = std::move(text);
  (void)pending_.begin()->second.push(std::move(unread));
  pending_.erase(pending_.begin());
}

void RpcPeer::deliver(std::int64_t id, Answer answer) {
  std::lock_guard lock(pending_lock_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // abandoned or unknown: dropped
  (void)it->second.push(std::move(answer));
  // Removing the entry makes the first answer final; a second one under the same id finds nothing.
  pending_.erase(it);
}

asio::awaitable<std::expected<Json, RpcFailure>> RpcPeer::exchange(Json message,
                                                                   base::QueueReceiver<Answer>& answer) {
  // The answer may already be queued when send returns, which does no harm: it stays in the queue
  // until next() takes it.
  if (auto sent = co_await transport_->send(message); !sent) {
    RpcFailure failure;
    failure.kind = RpcFailure::Kind::Transport;
    failure.transport = std::move(sent.error());
    co_return std::unexpected(std::move(failure));
  }
  auto got = co_await answer.next();
  // An empty result means the sender was released without an answer, as end_loop does, so the
  // cause is looked up there.
  if (!got) co_return std::unexpected(closed_failure());
  if (got->kind == Answer::Kind::Error) {
    RpcFailure failure;
    failure.kind = RpcFailure::Kind::Server;
    failure.code = got->code;
    failure.message = std::move(got->message);
    co_return std::unexpected(std::move(failure));
  }
  if (got->kind == Answer::Kind::Unread) {
    RpcFailure failure;
    failure.kind = RpcFailure::Kind::Other;
    failure.message = kUnreadAnswerText + std::move(got->message);
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(got->result);
}

asio::awaitable<std::expected<Json, RpcFailure>> RpcPeer::request(std::string method, Json params,
                                                                  std::optional<Duration> timeout) {
  const auto executor = co_await asio::this_coro::executor;
  const std::int64_t id = next_id_++;
  auto [sender, receiver] = base::make_queue<Answer>(executor, 1);
  bool registered = false;
  {
    // Registered before sending, because a fast server could answer before send returns and
    // deliver would drop an answer with no entry.
    std::lock_guard lock(pending_lock_);
    if (!ended_) registered = pending_.emplace(id, std::move(sender)).second;
  }
  if (!registered) co_return std::unexpected(closed_failure());
  // Forgets the request however this call ends, so a late answer is dropped.
  const rpc_peer_detail::EraseOnExit<decltype(pending_)> forget{pending_lock_, pending_, id};

  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::move(method);
  // A null params leaves the member out instead of sending "params": null.
  if (!params.is_null()) message["params"] = std::move(params);
  // Without a time-out the wait ends only with an answer, a failed send, the end of the loop or
  // cancellation by the caller.
  if (!timeout) co_return co_await exchange(std::move(message), receiver);

  auto outcome = co_await base::with_timeout(exchange(std::move(message), receiver), *timeout);
  if (outcome) co_return std::move(*outcome);
  // Cancellation by the caller is rethrown here, before the notice to the server is built; only an
  // expiry goes on.
  if (outcome.error() == base::cancelled_error())
    throw boost::system::system_error(asio::error::operation_aborted);
  Json cancelled = Json::object();
  cancelled["requestId"] = id;
  cancelled["reason"] = "request timeout";
  (void)co_await base::with_timeout(notify("notifications/cancelled", std::move(cancelled)), *timeout);
  // The notice above is limited by the same time-out and its outcome is ignored, so a stalled
  // transport can stretch a 30 s request to about 60 s, but the caller still gets Timeout.
  RpcFailure failure;
  failure.kind = RpcFailure::Kind::Timeout;
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<std::expected<void, TransportError>> RpcPeer::notify(std::string method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  if (!params.is_null()) message["params"] = std::move(params);
  co_return co_await transport_->send(message);
}

namespace {

// The Server and Transport cases move their fields out of `f`, while the default case, which takes
// Timeout and Other, passes `f` on whole.
InitFailure init_failure_of(RpcFailure f) {
  InitFailure out;
  switch (f.kind) {
    case RpcFailure::Kind::Server:
      out.kind = InitFailure::Kind::Server;
      out.code = f.code;
      out.message = std::move(f.message);
      break;
    case RpcFailure::Kind::Transport:
      out.kind = InitFailure::Kind::Transport;
      out.transport = std::move(f.transport);
      break;
    case RpcFailure::Kind::Closed:
      out.kind = InitFailure::Kind::Closed;
      break;
    case RpcFailure::Kind::Cancelled:
      out.kind = InitFailure::Kind::Cancelled;
      break;
    default:
      // A refused answer or a time-out keeps its own error: wrapped again it would read with its
      // prefix twice.
      out.kind = InitFailure::Kind::Other;
      out.request = mcp_error_from_service(f, false);
      out.message = out.request->text;
      break;
  }
  return out;
}

// The versions a discovery answer names: "supportedVersions", else "protocolVersion".
std::vector<std::string> discovered_versions(const Json& result) {
  std::vector<std::string> versions;
  if (!result.is_object()) return versions;
  // An array here wins even when empty, in which case "protocolVersion" is not consulted and
  // handshake reports a mismatch. Entries that are not strings are skipped.
  if (const auto list = result.find("supportedVersions"); list != result.end() && list->is_array()) {
    for (const auto& v : *list)
      if (v.is_string()) versions.push_back(v.get<std::string>());
  } else if (const auto one = result.find("protocolVersion"); one != result.end() && one->is_string()) {
    versions.push_back(one->get<std::string>());
  }
  return versions;
}

}  // namespace

asio::awaitable<std::expected<void, InitFailure>> RpcPeer::handshake(
    const std::optional<ProtocolOffer>& offer) {
  // Stays null unless the server refused discovery; a later initialize failure is then reported
  // together with it as Both.
  std::shared_ptr<InitFailure> discover_failure;
  if (offer) {
    if (offer->preferred.empty()) {
      InitFailure failure;
      failure.message = "discovery start-up without a preferred protocol version";
      co_return std::unexpected(std::move(failure));
    }
    Json params = Json::object();
    params["supportedVersions"] = offer->preferred;
    // Neither handshake request has a time-out of its own, so a limit on start-up has to come from
    // the caller.
    auto discovered = co_await request("server/discover", std::move(params), std::nullopt);
    if (!discovered) {
      // Only an error answered by the server leads to the fallback. A broken transport or closed
      // connection would fail initialize too, so it ends the handshake here.
      if (discovered.error().kind != RpcFailure::Kind::Server)
        co_return std::unexpected(init_failure_of(std::move(discovered.error())));
      // A server of the older generation refuses the probe: the classic initialize follows.
      discover_failure = std::make_shared<InitFailure>(init_failure_of(std::move(discovered.error())));
    } else {
      std::vector<std::string> ours = offer->preferred;
      // The legacy version counts as shared: a server naming only "2025-11-25" passes. A match
      // merely lets the handshake continue; initialize then sends handler_.info unchanged,
      // whichever version matched.
      ours.push_back(offer->legacy);
      const std::vector<std::string> theirs = discovered_versions(*discovered);
      bool shared = false;
      for (const auto& v : theirs)
        for (const auto& o : ours) shared = shared || v == o;
      if (!shared) {
        InitFailure failure;
        failure.kind = InitFailure::Kind::VersionMismatch;
        failure.client_versions = std::move(ours);
        failure.server_versions = theirs;
        co_return std::unexpected(std::move(failure));
      }
    }
  }
  auto initialized = co_await request("initialize", handler_.info, std::nullopt);
  if (!initialized || !initialized->is_object()) {
    InitFailure failure;
    if (initialized) {
      failure.message = "initialize 的结果不是对象";
    } else {
      failure = init_failure_of(std::move(initialized.error()));
    }
    if (!discover_failure) co_return std::unexpected(std::move(failure));
    InitFailure both;
    both.kind = InitFailure::Kind::Both;
    both.discover = std::move(discover_failure);
    both.classic = std::make_shared<InitFailure>(std::move(failure));
    co_return std::unexpected(std::move(both));
  }
  // Stored without a lock, so server_info() should be read only after handshake has finished. It
  // stays set even if the notification below fails.
  server_info_ = std::move(*initialized);
  if (auto sent = co_await notify("notifications/initialized", nullptr); !sent) {
    InitFailure failure;
    failure.kind = InitFailure::Kind::Transport;
    failure.transport = std::move(sent.error());
    co_return std::unexpected(std::move(failure));
  }
  co_return std::expected<void, InitFailure>{};
}

}  // namespace agent::mcp
