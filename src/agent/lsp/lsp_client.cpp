/*
 * Talks JSON-RPC to a language server over the pipes of a child process. A detached reader
 * coroutine feeds stdout into the frame parser and routes each message: server requests get a
 * reply, an awaited response fills the answer slot, and published diagnostics are stored by URI.
 * Callers write their frames under an async lock, then sleep on the wake signal and recheck the
 * shared state after each wake-up. There is one answer slot, so requests on a client must run one
 * after another. The state mutex is held just for short blocks and not across a co_await.
 */
#include "agent/lsp/lsp_client.hpp"

#include <array>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/async_mutex.hpp"
#include "base/background.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"
#include "base/process.hpp"
#include "base/wake_signal.hpp"

namespace agent::lsp {

namespace asio = boost::asio;
using base::Json;
using Clock = std::chrono::steady_clock;

// The code appears just for Rpc errors, and Eof ignores the text. The return after the switch
// covers a kind value outside the enumerators.
std::string LspError::display() const {
  switch (kind) {
    case LspErrorKind::Spawn:
      return "启动语言服务器失败: " + text;
    case LspErrorKind::Io:
      return "IO: " + text;
    case LspErrorKind::Rpc:
      return "JSON-RPC 错误 code=" + std::to_string(code) + ": " + text;
    case LspErrorKind::Protocol:
      return "协议错误: " + text;
    case LspErrorKind::Eof:
      return "server 已退出（EOF）";
  }
  return text;
}

namespace lsp_client_detail {

constexpr std::string_view kHeaderSpace = " \t\r\n\v\f";
constexpr std::string_view kLengthHeader = "Content-Length:";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kHeaderSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kHeaderSpace);
  return text.substr(first, last - first + 1);
}

// Accepts one optional leading plus and then decimal digits alone: "+12" gives 12, while "", "++1"
// and "1x" give nothing.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // still fits and gives exactly UINT64_MAX, but for a 6 the bound drops to 1844674407370955160
    // and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string header_too_long_text() { return "头部行超过 " + std::to_string(kLspMaxHeaderLine) + " 字节上限"; }

// Lossy decoding replaces malformed bytes, so the result equals the input just when the input was
// valid.
bool valid_utf8(std::string_view text) { return base::lossy_utf8(base::as_bytes(text)) == text; }

std::string seconds_text(Clock::duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Owned jointly by the client, the reader and any reply still being sent, so the process handle
// and the state outlive whichever of them ends first.
struct Shared {
  Shared(base::ChildProcess process, const base::Executor& executor, LspLimits l)
      : child(std::move(process)), wake(executor), limits(l) {}

  base::ChildProcess child;
  base::WakeSignal wake;        // a message arrived or the reader ended
  base::AsyncMutex write_lock;  // one outgoing frame at a time

  std::mutex state_lock;  // guards the members below
  LspLimits limits;
  // The latest list published for each URI; a new publication replaces the whole list.
  std::map<std::string, std::vector<Json>> diagnostics;
  // The id of the request in flight, empty between requests. A response with another id is
  // dropped.
  std::optional<std::int64_t> awaited;
  std::optional<LspResult<Json>> answer;
  std::optional<LspError> failure;  // the reader has ended
  // Counts every routed message, whatever its type, so that a waiting request can tell that the
  // server is still talking.
  std::uint64_t received = 0;

  LspLimits current_limits() {
    std::lock_guard lock(state_lock);
    return limits;
  }
};

// Frames and writes one message under the write limit.
asio::awaitable<LspResult<void>> lsp_write_message(Shared& shared, const Json& message) {
  std::string frame;
  try {
    // Serialising throws when a string in the message is not valid UTF-8. That becomes an Io error
    // before the lock is taken or a byte is written.
    frame = lsp_frame(message);
  } catch (const std::exception& e) {
    co_return std::unexpected(LspError::io(e.what()));
  }
  base::AsyncLock held = co_await shared.write_lock.lock();
  // Read after the lock is held, so the time limit covers the write itself and not the wait behind
  // other frames.
  const auto limit = shared.current_limits().write;
  base::Status written = co_await base::with_timeout(shared.child.write_stdin(base::as_bytes(frame)), limit);
  // Cancellation is raised as an exception, to unwind the calling coroutine, while a timeout or a
  // failed write comes back as an ordinary error value.
  if (written) co_return LspResult<void>{};
  if (written.error() == base::cancelled_error())
    throw boost::system::system_error(asio::error::operation_aborted);
  if (written.error() == base::timeout_error()) {
    co_return std::unexpected(LspError::io("写入超时（" + seconds_text(limit) + "s）"));
  }
  co_return std::unexpected(LspError::io(written.error().text()));
}

// The reply to a request of the server: null, or for "workspace/configuration" one null per item.
Json reply_to(const Json& request) {
  Json result = nullptr;
  if (request["method"] == "workspace/configuration") {
    const auto params = request.find("params");
    if (params != request.end() && params->is_object()) {
      const auto items = params->find("items");
      if (items != params->end() && items->is_array())
        result = Json(std::vector<Json>(items->size(), nullptr));
    }
  }
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = request["id"];
  reply["result"] = std::move(result);
  return reply;
}

asio::awaitable<void> send_reply(std::shared_ptr<Shared> shared, Json reply) {
  (void)co_await lsp_write_message(*shared, reply);  // a failed reply is ignored
}

void lsp_handle_notification(Shared& shared, const Json& message) {
  if (!message.is_object()) return;
  const auto method = message.find("method");
  if (method == message.end() || *method != "textDocument/publishDiagnostics") return;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  const auto uri = params->find("uri");
  if (uri == params->end() || !uri->is_string()) return;
  // If "diagnostics" is missing or not an array, the list stays empty and still replaces what was
  // stored for the URI.
  std::vector<Json> list;
  if (const auto d = params->find("diagnostics"); d != params->end() && d->is_array()) {
    list.assign(d->begin(), d->end());
  }
  std::lock_guard lock(shared.state_lock);
  shared.diagnostics[uri->get<std::string>()] = std::move(list);
}

void route(const std::shared_ptr<Shared>& shared, Json message, const asio::any_io_executor& executor) {
  // Requests of the server are tested first: their ids come from the server's own numbering and
  // may equal the awaited id, which would make them look like our response. The reply runs as a
  // separate task so that the reader keeps draining stdout while the write waits.
  if (message.is_object() && message.contains("method") && message.contains("id")) {
    base::spawn_detached(executor, "lsp reply", send_reply(shared, reply_to(message)));
  } else if (message.is_object() && message.contains("id") && message["id"].is_number_integer() &&
             !(message["id"].is_number_unsigned() && message["id"].get<std::uint64_t>() > INT64_MAX)) {
    const std::int64_t id = message["id"].get<std::int64_t>();
    std::lock_guard lock(shared->state_lock);
    // The first matching response wins; a duplicate does not overwrite it.
    if (shared->awaited == id && !shared->answer) {
      if (const auto error = message.find("error"); error != message.end()) {
        // These defaults stay when the error is not an object or lacks a usable code or message.
        std::int64_t code = -1;
        std::string text;
        if (error->is_object()) {
          const auto c = error->find("code");
          if (c != error->end() && c->is_number_integer() &&
              !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX)) {
            code = c->get<std::int64_t>();
          }
          const auto m = error->find("message");
          if (m != error->end() && m->is_string()) text = m->get<std::string>();
        }
        shared->answer = std::unexpected(LspError::rpc(code, std::move(text)));
      } else {
        const auto result = message.find("result");
        // A response with neither "error" nor "result" counts as success with a null value.
        shared->answer = result == message.end() ? Json(nullptr) : *result;
      }
    }
  } else {
    lsp_handle_notification(*shared, message);
  }
  {
    std::lock_guard lock(shared->state_lock);
    // Counted after the message has been handled and before the notification, so a woken waiter
    // finds both the stored effect and the new count. The blocks above have released the mutex by
    // now, which is not recursive.
    ++shared->received;
  }
  shared->wake.notify();
}

// Records why reading stopped and wakes the waiters. The failure is not cleared afterwards, so
// later requests end with it as well.
void end_reading(Shared& shared, LspError error) {
  {
    std::lock_guard lock(shared.state_lock);
    shared.failure = std::move(error);
  }
  shared.wake.notify();
}

asio::awaitable<void> read_loop(std::shared_ptr<Shared> shared) {
  const auto executor = co_await asio::this_coro::executor;
  LspFrameParser parser;
  std::array<std::uint8_t, 8192> buffer{};
  bool ended = false;
  try {
    while (true) {
      // Empties the parser before reading again, since one read may bring several frames or just
      // part of one.
      while (auto message = parser.next(ended)) {
        if (!*message) {
          end_reading(*shared, std::move(message->error()));
          co_return;
        }
        route(shared, std::move(**message), executor);
      }
      const auto n = co_await shared->child.read_stdout(buffer);
      if (!n) {
        end_reading(*shared, LspError::io(n.error().text()));
        co_return;
      }
      if (*n == 0) {
        // With ended set, the parser returns a message or an error but no longer asks for more
        // data. The remaining complete frames are therefore still routed, and the loop then
        // finishes through the error branch without another read.
        ended = true;
      } else {
        parser.feed(buffer.data(), *n);
      }
    }
  } catch (const std::exception& e) {
    end_reading(*shared, LspError::io(e.what()));
  }
}

// Waits for the next wake-up, at most until `deadline`.
asio::awaitable<void> wait_wake(Shared& shared, Clock::time_point deadline) {
  const auto now = Clock::now();
  if (deadline <= now) co_return;
  const base::Status woke = co_await base::with_timeout(shared.wake.wait(), deadline - now);
  if (!woke && woke.error() == base::cancelled_error()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Ends the wait for a response, however the request ends.
struct ClearAwaited {
  Shared& shared;
  // Runs on return, on an exception and when a suspended coroutine is destroyed. Once the slot is
  // empty, a late response matches nothing and cannot be taken for the answer to the next request.
  ~ClearAwaited() {
    std::lock_guard lock(shared.state_lock);
    shared.awaited.reset();
    shared.answer.reset();
  }
};

Json envelope(const std::string& method, Json params, std::optional<std::int64_t> id) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  if (id) message["id"] = *id;
  message["method"] = method;
  // Null params are left out of the message altogether, as happens for "shutdown" and "exit".
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

}  // namespace lsp_client_detail

using namespace lsp_client_detail;

void LspFrameParser::feed(const std::uint8_t* data, std::size_t size) {
  // Drops the consumed prefix once it makes up at least half of the buffer, which keeps the
  // copying in proportion to the data read. With 10000 bytes held, 4000 consumed bytes stay and
  // 5000 are erased.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
}

// Returns nothing when more bytes are needed, otherwise a message or an error. Progress lives in
// the members, so a frame may arrive split at any byte. For "Content-Length: 2", a blank line and
// "{}", with CRLF line ends, the position moves to 19, then 21, and ends at 23.
std::optional<LspResult<Json>> LspFrameParser::next(bool ended) {
  while (true) {
    if (!in_body_) {
      const auto lf = buffer_.find('\n', pos_);
      if (lf == std::string::npos) {
        // End of output while a header is expected counts as Eof, even after part of a header;
        // inside a body it is an Io error.
        if (ended) return std::unexpected(LspError::eof());
        // Limits a line whose end has not arrived yet, so that a server sending no line feed
        // cannot grow the buffer without bound.
        if (buffer_.size() - pos_ > kLspMaxHeaderLine)
          return std::unexpected(LspError::protocol(header_too_long_text()));
        return std::nullopt;
      }
      if (lf - pos_ > kLspMaxHeaderLine) return std::unexpected(LspError::protocol(header_too_long_text()));
      const std::string_view raw(buffer_.data() + pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      if (!valid_utf8(raw)) return std::unexpected(LspError::io("stream did not contain valid UTF-8"));
      std::string_view line = raw.substr(0, raw.find_last_not_of(kHeaderSpace) + 1);
      if (raw.find_last_not_of(kHeaderSpace) == std::string_view::npos) line = {};
      if (line.empty()) {
        if (!length_) return std::unexpected(LspError::protocol("缺少 Content-Length"));
        // Checked before switching to the body, so an oversized frame is refused without first
        // collecting it.
        if (*length_ > kLspMaxBody) {
          return std::unexpected(LspError::protocol("Content-Length " + std::to_string(*length_) +
                                                    " 超过上限 " + std::to_string(kLspMaxBody)));
        }
        in_body_ = true;
        continue;
      }
      // Other headers are skipped, and the name is matched with its exact case. If the header
      // repeats, the last one counts; an unreadable number clears the length, which the blank line
      // then reports as missing.
      if (line.starts_with(kLengthHeader)) length_ = parse_length(trim(line.substr(kLengthHeader.size())));
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(*length_);
    if (buffer_.size() - pos_ < length) {
      if (ended) return std::unexpected(LspError::io("failed to fill whole buffer"));
      return std::nullopt;
    }
    const std::string_view body(buffer_.data() + pos_, length);
    pos_ += length;
    in_body_ = false;
    // Cleared so that the next frame must bring its own length instead of inheriting this one.
    length_.reset();
    auto message = base::parse_json_text(body, base::decode_json_value);
    if (!message) return std::unexpected(LspError::protocol(message.error().display()));
    return std::move(*message);
  }
}

std::string lsp_frame(const Json& message) {
  const std::string body = message.dump();
  // The length is the byte count of the UTF-8 body, not its number of characters.
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<std::unique_ptr<LspClient>> LspClient::attach(base::ChildProcess child, LspLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(std::move(child), executor, limits);
  // The reader gets its own reference to the shared state and runs on the caller's executor. It
  // starts here, so messages are consumed even while no request is waiting.
  base::spawn_detached(executor, "lsp reader", read_loop(shared));
  co_return std::unique_ptr<LspClient>(new LspClient(std::move(shared)));
}

LspClient::~LspClient() {
  // Ends the server and whatever it started in its group; the reader then sees the end of output
  // and lets the process go.
  (void)shared_->child.kill_group();
}

asio::awaitable<LspResult<Json>> LspClient::lsp_send_request(const std::string& method, Json params) {
  const std::int64_t id = ++next_id_;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(shared_->state_lock);
    // Registered before the write, because the response may be routed before the write call
    // returns. Any earlier answer is dropped, and the count is taken under the same lock.
    shared_->awaited = id;
    shared_->answer.reset();
    seen = shared_->received;
  }
  // Declared outside the locked blocks: each of those releases the mutex before this destructor
  // locks it again.
  const ClearAwaited clear{*shared_};
  if (auto written = co_await lsp_write_message(*shared_, envelope(method, std::move(params), id));
      !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  const auto silence = shared_->current_limits().silence;
  auto deadline = Clock::now() + silence;
  while (true) {
    {
      std::lock_guard lock(shared_->state_lock);
      // The answer is looked at before the failure, so a response that arrived just before the
      // server exited is still delivered.
      if (shared_->answer) co_return std::move(*shared_->answer);
      if (shared_->failure) co_return std::unexpected(*shared_->failure);
      if (shared_->received != seen) {
        seen = shared_->received;
        // The limit is on silence, not on the whole request: any message restarts it. With a limit
        // of 10 s and a progress message noticed after 8 s, the request may run until 18 s.
        deadline = Clock::now() + silence;
      }
    }
    if (Clock::now() >= deadline) {
      co_return std::unexpected(LspError::protocol("server 响应超时（" + seconds_text(silence) + "s）"));
    }
    co_await wait_wake(*shared_, deadline);
  }
}

asio::awaitable<LspResult<void>> LspClient::lsp_send_notification(const std::string& method, Json params) {
  co_return co_await lsp_write_message(*shared_, envelope(method, std::move(params), std::nullopt));
}

asio::awaitable<std::vector<Json>> LspClient::lsp_wait_diagnostics(const std::string& uri,
                                                                   Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    {
      std::lock_guard lock(shared_->state_lock);
      const auto it = shared_->diagnostics.find(uri);
      const bool stored = it != shared_->diagnostics.end();
      // A stored empty list does not end the wait, since a later publication may fill it; it is
      // returned at the deadline or once the reader has ended. A zero wait returns what is stored
      // at once. The caller cannot tell an empty list from a URI with no publication.
      if ((stored && !it->second.empty()) || shared_->failure || Clock::now() >= deadline) {
        co_return stored ? it->second : std::vector<Json>{};
      }
    }
    co_await wait_wake(*shared_, deadline);
  }
}

void LspClient::set_limits(LspLimits limits) {
  std::lock_guard lock(shared_->state_lock);
  // A request already waiting keeps the silence limit it read after its write; later writes and
  // requests use the new values.
  shared_->limits = limits;
}

void LspClient::forget_diagnostics(const std::string& uri) {
  std::lock_guard lock(shared_->state_lock);
  // Call this before waiting for fresh results, or the wait returns at once with the old non-empty
  // list. An unknown URI is no error.
  shared_->diagnostics.erase(uri);
}

namespace lsp_client_detail {

asio::awaitable<void> say_goodbye(LspClient& client, Shared& shared) {
  bool alive = false;
  {
    std::lock_guard lock(shared.state_lock);
    // Once the reader has ended no response can arrive, so the two messages are skipped. Otherwise
    // "exit" is sent even when "shutdown" returned an error.
    alive = !shared.failure;
  }
  if (alive) {
    (void)co_await client.lsp_send_request("shutdown", nullptr);
    (void)co_await client.lsp_send_notification("exit", nullptr);
  }
  {
    // End of input too, for a server that waits for it after "exit".
    base::AsyncLock held = co_await shared.write_lock.lock();
    // Closed under the write lock, so that a frame still being written by another task is not cut
    // off.
    shared.child.close_stdin();
  }
  (void)co_await shared.child.async_wait();
}

}  // namespace lsp_client_detail

// One time limit covers the whole farewell, from the requests to the wait for the process to exit.
// The group is killed afterwards even if the server left in time, which also ends helper processes
// it started in that group.
asio::awaitable<void> LspClient::shutdown() {
  (void)co_await base::with_timeout(say_goodbye(*this, *shared_), shared_->current_limits().shutdown);
  (void)shared_->child.kill_group();
}

}  // namespace agent::lsp
