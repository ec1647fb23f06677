/*
 * Speaks enough HTTP/1.1 on a loopback socket to play a chat completions server. For each request
 * serve() reads and records it, then picks the answer: the oldest queued script, else what the
 * responder gives, else a default built from the current pieces. A default answer leaves the
 * connection open for another request, while a script ends with the connection closed. Sockets and
 * the stop flag belong to the strand; scripts, records and counters are shared with the test's
 * threads under state_lock.
 */
#include "fakes/fake_chat_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "fakes/fake_provider.hpp"

namespace fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fake_chat_server_detail {

// Header names compare without regard to case, so a client's "Content-Length" answers to
// "content-length". The casts are needed because std::tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A status not listed still gets a phrase, so the status line keeps its three parts.
std::string_view reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Makes one server-sent event: a "data: " line and the blank line that ends it. The last event has
// an empty delta and finish_reason "stop", and `piece` is then ignored; the others carry text and
// a null finish_reason.
std::string chunk_event(const std::string& piece, bool last) {
  nlohmann::ordered_json delta = nlohmann::ordered_json::object();
  if (!last) delta["content"] = piece;
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = last ? nlohmann::ordered_json("stop") : nlohmann::ordered_json();
  nlohmann::ordered_json out = {{"id", "chatcmpl-fake"},
                                {"object", "chat.completion.chunk"},
                                {"created", 1700000000},
                                {"model", "fake-model"},
                                {"choices", nlohmann::ordered_json::array({choice})}};
  return "data: " + out.dump() + "\n\n";
}

// The "model" member of a request body; empty when it names none.
std::string model_of(const std::string& body) {
  // The `false` turns parse exceptions off: a body that is not JSON gives a discarded value, which
  // is no object and so yields an empty name.
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("model") || !parsed["model"].is_string()) return {};
  return parsed["model"].get<std::string>();
}

// The default answer to `body`.
std::string default_answer(std::vector<std::string> pieces, const std::string& body) {
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  // A body that does not parse counts as one that asked for no stream.
  const bool stream = parsed.is_object() && parsed.value("stream", false);
  // A piece equal to kModelPiece stands for the model the request named, so the answer itself can
  // show which model was asked.
  for (auto& piece : pieces)
    if (piece == kModelPiece) piece = model_of(body);
  // Without a stream the pieces "po" and "ng" become one completion saying "pong"; with one, each
  // travels as an event in an HTTP chunk of its own.
  if (!stream) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    return http_whole(200, "application/json", chat_completion_json(whole));
  }
  std::string out = http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Chunked);
  for (const auto& p : pieces) out += http_chunk(chunk_event(p, false));
  out += http_chunk(chunk_event("", true));
  // Two ends are needed: [DONE] closes the series of events, and the last chunk closes the HTTP
  // body. Without the latter a client would wait for more, as the connection stays open.
  out += http_chunk("data: [DONE]\n\n");
  out += kLastChunk;
  return out;
}

// Expects the head with its blank line. Repeated headers stay separate entries in their order, and
// a line without a colon is skipped.
std::optional<FakeChatServer::Request> parse_head(std::string_view head) {
  FakeChatServer::Request request;
  request.at = std::chrono::steady_clock::now();
  auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  // "POST /v1/x HTTP/1.1" has its target between the first and the last space. With a single space
  // both positions are the same, the head is rejected and serve() drops the connection.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each round starts just past the previous CRLF; the blank line at the end of the head gives an
  // empty view and stops the loop.
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace fake_chat_server_detail

ScriptedAnswer& ScriptedAnswer::bytes(std::string text) {
  steps_.push_back(Step{Step::Kind::Bytes, std::move(text), {}});
  return *this;
}

ScriptedAnswer& ScriptedAnswer::pause(std::chrono::milliseconds duration) {
  steps_.push_back(Step{Step::Kind::Pause, {}, duration});
  return *this;
}

// Playing a hang ends only with the connection, so steps added after it are not reached.
ScriptedAnswer& ScriptedAnswer::hang() {
  steps_.push_back(Step{Step::Kind::Hang, {}, {}});
  return *this;
}

// Ends with the blank line, so a body can follow directly. BodyFraming::None adds no framing
// header, and the caller must then give the length itself, as http_whole() does.
std::string http_head(unsigned status, const HeaderList& headers, BodyFraming framing) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(fake_chat_server_detail::reason(status)) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (framing == BodyFraming::Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (framing == BodyFraming::Close) out += "Connection: close\r\n";
  return out + "\r\n";
}

// The size goes out in hex: a piece of 26 bytes starts with "1a". An empty piece would give size
// 0, which ends a chunked body, so it must not be used for ordinary text.
std::string http_chunk(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size) + std::string(piece) + "\r\n";
}

// Writes neither a finishing event nor the last chunk, so the caller can go on with a pause, a
// hang or more bytes. With nothing added, serve() closes the connection in the middle of the body
// and the client sees a broken stream.
ScriptedAnswer stream_start(const std::vector<std::string>& pieces) {
  ScriptedAnswer answer;
  answer.bytes(http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Chunked));
  for (const auto& piece : pieces)
    answer.bytes(http_chunk(fake_chat_server_detail::chunk_event(piece, false)));
  return answer;
}

ScriptedAnswer stream_tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
  return stream_tool_calls({ScriptedCall{std::string(id), std::string(name), std::string(arguments)}});
}

// Each call goes out whole in one event, its arguments uncut, with `index` telling the client
// which call it is. An empty list still makes a complete stream, only without calls.
ScriptedAnswer stream_tool_calls(const std::vector<ScriptedCall>& calls) {
  using Json = nlohmann::ordered_json;
  const auto event = [](const Json& delta, const Json& finish) {
    Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
    Json chunk = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1700000000},
                  {"model", "fake-model"},
                  {"choices", Json::array({choice})}};
    return http_chunk("data: " + chunk.dump() + "\n\n");
  };
  ScriptedAnswer answer;
  answer.bytes(http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Chunked));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json call = {{"index", i},
                       {"id", calls[i].id},
                       {"type", "function"},
                       {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}};
    // The null Json() keeps the finish reason open; the event after the loop sets it once for all
    // the calls.
    answer.bytes(event(Json{{"tool_calls", Json::array({call})}}, Json()));
  }
  answer.bytes(event(Json::object(), "tool_calls"));
  answer.bytes(http_chunk("data: [DONE]\n\n"));
  answer.bytes(std::string(kLastChunk));
  return answer;
}

ScriptedAnswer whole_tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
  return whole_tool_calls({ScriptedCall{std::string(id), std::string(name), std::string(arguments)}});
}

// Gives the calls as one JSON completion instead of a stream. The content is null and not an empty
// string, as the message has no text beside its calls.
ScriptedAnswer whole_tool_calls(const std::vector<ScriptedCall>& calls) {
  using Json = nlohmann::ordered_json;
  Json listed = Json::array();
  for (const ScriptedCall& call : calls)
    listed.push_back({{"id", call.id},
                      {"type", "function"},
                      {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  const Json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(listed)}};
  const Json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})}};
  return ScriptedAnswer().bytes(http_whole(200, "application/json", body.dump()));
}

// The length counts bytes of the body. The caller's headers should name neither Content-Type nor
// Content-Length, or they would appear twice.
std::string http_whole(unsigned status, std::string_view content_type, std::string_view body,
                       const HeaderList& headers) {
  HeaderList all = headers;
  all.emplace_back("Content-Type", std::string(content_type));
  all.emplace_back("Content-Length", std::to_string(body.size()));
  return http_head(status, all, BodyFraming::None) + std::string(body);
}

// The first match counts. A missing header and an empty one both read as an empty string;
// has_header() tells them apart.
std::string FakeChatServer::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (fake_chat_server_detail::same_name(n, name)) return v;
  }
  return {};
}

bool FakeChatServer::Request::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (fake_chat_server_detail::same_name(n, name)) return true;
  }
  return false;
}

// Kept apart from the FakeChatServer so that coroutines can go on using it after that object is
// gone. It must be made with make_shared, since accept_loop() and serve() call shared_from_this().
struct FakeChatServer::State : std::enable_shared_from_this<FakeChatServer::State> {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)), acceptor(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Weak, so a socket is freed when its own coroutine ends; stop_now() closes those still alive.
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // on the strand only
  bool stopped = false;                             // on the strand only
  // Set in start() before the server is handed out and only read after that, so it needs no lock.
  unsigned short port = 0;

  mutable std::mutex state_lock;  // guards pieces, queued, responder, requests and clients_left
  std::vector<std::string> pieces{"pong"};
  std::deque<ScriptedAnswer> queued;
  Responder responder;
  std::vector<Request> requests;
  std::size_t clients_left = 0;
  mutable std::condition_variable client_left;  // signalled when clients_left grows

  asio::awaitable<void> accept_loop() {
    // The coroutine itself holds only a raw `this`; this pointer keeps the State alive while it is
    // suspended.
    auto self = shared_from_this();
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(strand);
      auto [ec] = co_await acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor makes a waiting accept fail; `stopped` also catches a connection
      // accepted just before the close.
      if (ec || stopped) co_return;
      sockets.push_back(socket);
      // Each connection runs as its own coroutine on the one strand, so a script that pauses or
      // hangs does not hold up the others.
      asio::co_spawn(strand, serve(socket), asio::detached);
    }
  }

  // `buffer` lives across requests because a read may bring in bytes beyond the one at hand. A
  // failed read or write, or a head that does not parse, simply ends the connection.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    namespace d = fake_chat_server_detail;
    auto self = shared_from_this();
    std::string buffer;
    for (;;) {
      // Here n counts up to and including the blank line, but the buffer may hold more: if n is
      // 200 and 260 bytes came in, 60 bytes of the body are already there.
      auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto request = d::parse_head(std::string_view(buffer).substr(0, n));
      buffer.erase(0, n);
      if (!request) co_return;
      // A missing Content-Length reads as an empty string, which strtoull turns into 0, so the
      // request counts as having no body.
      const std::size_t length = std::strtoull(request->header("content-length").c_str(), nullptr, 10);
      // Only the rest is read: for a length of 100 with 60 bytes at hand, exactly 40 more. Asking
      // for all 100 again would wait for bytes the client does not send.
      if (buffer.size() < length) {
        auto [ec2, m] = co_await asio::async_read(*socket, asio::dynamic_buffer(buffer),
                                                  asio::transfer_exactly(length - buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
      }
      request->body = buffer.substr(0, length);
      buffer.erase(0, length);
      std::optional<ScriptedAnswer> scripted;
      std::vector<std::string> defaults;
      {
        std::lock_guard lock(state_lock);
        // Recorded before the answer is chosen, so a test can see a request whose answer is still
        // paused or hanging.
        requests.push_back(*request);
        if (!queued.empty()) {
          // A queued answer is used up by this request, and the responder is not asked about it.
          scripted = std::move(queued.front());
          queued.pop_front();
        } else {
          // The responder runs under the lock: it must not call the server.
          if (responder) scripted = responder(*request);
          // A copy, because the lock is released before the write below and script() may change
          // the pieces meanwhile.
          if (!scripted) defaults = pieces;
        }
      }
      if (!scripted) {
        // The answer is a temporary that lives until the whole expression ends, co_await included,
        // so the buffer stays valid during the write.
        auto [ec3, m] =
            co_await asio::async_write(*socket, asio::buffer(d::default_answer(defaults, request->body)),
                                       asio::as_tuple(asio::use_awaitable));
        if (ec3) co_return;
        // The default answer marks its own end, by length or by last chunk, so the connection can
        // carry another request.
        continue;
      }
      asio::steady_timer timer(strand);
      for (const auto& step : scripted->steps()) {
        if (step.kind == ScriptedAnswer::Step::Kind::Bytes) {
          auto [ec3, m] = co_await asio::async_write(*socket, asio::buffer(step.bytes),
                                                     asio::as_tuple(asio::use_awaitable));
          if (ec3) co_return;
        } else if (step.kind == ScriptedAnswer::Step::Kind::Pause) {
          timer.expires_after(step.pause);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          // stop() does not cut a pause short; the flag is looked at when the timer runs out,
          // before the next step would use the closed socket.
          if (stopped) co_return;
        } else {
          // Until the client leaves (or the server stops and closes the socket).
          char byte = 0;
          for (;;) {
            // Reading is how the client's leaving is noticed: bytes it sends are thrown away, and
            // its going shows as end of file or a reset. A close by stop_now() gives another error
            // and is not counted.
            auto [ec3, m] =
                co_await socket->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            if (!ec3) continue;
            if (ec3 == asio::error::eof || ec3 == asio::error::connection_reset) {
              {
                std::lock_guard lock(state_lock);
                ++clients_left;
              }
              // Called after the lock is released, so a woken waiter can take it at once.
              client_left.notify_all();
            }
            co_return;
          }
        }
      }
      boost::system::error_code ignored;
      // The script has run out. The close ends a body framed by BodyFraming::Close and breaks off
      // a chunked one left unfinished; errors are ignored because the client may already be gone.
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
      co_return;
    }
  }

  // Must run on the strand, since it touches the members kept to it. Closing the acceptor and the
  // sockets makes their pending operations fail, and the waiting coroutines then return.
  void stop_now() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sockets) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
    sockets.clear();
  }
};

// Listening begins before the server is returned, so a client can connect even if the accept loop
// has not run yet. The acceptor calls take no error code and so throw when they fail.
asio::awaitable<std::shared_ptr<FakeChatServer>> FakeChatServer::start() {
  auto out = std::make_shared<FakeChatServer>();
  const auto executor = co_await asio::this_coro::executor;
  out->state_ = std::make_shared<State>(executor);
  auto& acceptor = out->state_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  // The bind asked for port 0, so the real number is known only from here on.
  out->state_->port = acceptor.local_endpoint().port();
  asio::co_spawn(out->state_->strand, out->state_->accept_loop(), asio::detached);
  co_return out;
}

// Only lets go of this object's share of the State: the accept loop holds its own and goes on
// until stop() or the end of its executor.
FakeChatServer::~FakeChatServer() = default;

std::string FakeChatServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

// Counts from the next default answer on; one already being written has its own copy.
void FakeChatServer::script(std::vector<std::string> pieces) {
  std::lock_guard lock(state_->state_lock);
  state_->pieces = std::move(pieces);
}

// Stays in place for each later request that finds the queue empty; an empty responder brings the
// default answers back.
void FakeChatServer::respond(Responder responder) {
  std::lock_guard lock(state_->state_lock);
  state_->responder = std::move(responder);
}

// One queued answer serves one request, in the order queued, whichever connection that request
// comes on.
void FakeChatServer::answer(ScriptedAnswer answer) {
  std::lock_guard lock(state_->state_lock);
  state_->queued.push_back(std::move(answer));
}

std::vector<FakeChatServer::Request> FakeChatServer::requests() const {
  std::lock_guard lock(state_->state_lock);
  return state_->requests;
}

std::vector<std::string> FakeChatServer::bodies() const {
  std::lock_guard lock(state_->state_lock);
  std::vector<std::string> out;
  for (const auto& r : state_->requests) out.push_back(r.body);
  return out;
}

// A request that names no model gives an empty entry, so positions match those of requests(). The
// bodies are parsed from copies, outside the lock.
std::vector<std::string> FakeChatServer::models() const {
  std::vector<std::string> out;
  for (const auto& body : bodies()) out.push_back(fake_chat_server_detail::model_of(body));
  return out;
}

std::size_t FakeChatServer::clients_left() const {
  std::lock_guard lock(state_->state_lock);
  return state_->clients_left;
}

// `count` is the total since the start, not how many more; the result is false when the time runs
// out first. It blocks its thread, so it must not be called on the only thread that runs the
// server.
bool FakeChatServer::wait_for_clients_left(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->state_lock);
  return state_->client_left.wait_for(lock, bound, [&] { return state_->clients_left >= count; });
}

// Only posts the work to the strand, so it may return before the sockets are closed. The captured
// pointer keeps the State alive until then, and a server that was not started has nothing to stop.
void FakeChatServer::stop() {
  if (!state_) return;
  auto state = state_;
  asio::post(state->strand, [state] { state->stop_now(); });
}

}  // namespace fakes
