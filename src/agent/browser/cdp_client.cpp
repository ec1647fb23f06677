#include "agent/browser/cdp_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>

#include "base/async.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"

namespace agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CdpClient::Impl {
  explicit Impl(tcp::socket s, CdpTimeouts t) : socket(std::move(s)), timeouts(t) {}
  tcp::socket socket;
  CdpTimeouts timeouts;
};

CdpClient::CdpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CdpClient::CdpClient(CdpClient&&) noexcept = default;
CdpClient& CdpClient::operator=(CdpClient&&) noexcept = default;
CdpClient::~CdpClient() = default;

namespace cdp_client_detail {

// Any Base64 form of 16 bytes serves: the browser's answer key is not checked.
constexpr const char* kHandshakeNonce = "dGlsdmFyb24tZGV2dG9vbA==";
// Masking key when the clock reads before the epoch.
constexpr std::array<std::uint8_t, 4> kFallbackMask{0x5A, 0xC3, 0x96, 0x2E};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` of valid UTF-8 text and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, n};
}

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

asio::awaitable<base::Status> read_exact(tcp::socket& socket, void* data, std::size_t size) {
  if (size == 0) co_return base::Status{};
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  // The end of the stream is told apart by its kind (the handshake words it its own way).
  if (ec == asio::error::eof) co_return base::fail("CDP 连接已断开", base::ErrorKind::NotFound);
  if (ec) co_return base::fail(error_text(ec), base::ErrorKind::Io);
  (void)n;
  co_return base::Status{};
}

asio::awaitable<base::Status> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(error_text(ec));
  (void)n;
  co_return base::Status{};
}

// The handshake answer, up to and including its empty line.
asio::awaitable<base::Result<std::string>> read_handshake_answer(tcp::socket& socket,
                                                                 std::chrono::steady_clock::duration limit) {
  std::string answer;
  for (;;) {
    char byte = 0;
    auto got = co_await base::with_timeout(read_exact(socket, &byte, 1), limit);
    if (!got) {
      if (got.error().kind == base::ErrorKind::Timeout) co_return base::fail("CDP 握手读超时（30s）");
      if (got.error().kind == base::ErrorKind::NotFound) co_return base::fail("CDP 握手：连接关闭");
      co_return base::fail(got.error());
    }
    answer.push_back(byte);
    if (answer.size() >= 4 && answer.ends_with("\r\n\r\n")) co_return answer;
    if (answer.size() > kCdpHandshakeLimit) co_return base::fail("CDP 握手响应过长");
  }
}

// The id of a reply: an integer member "id" that fits a signed 64-bit number.
std::optional<std::int64_t> integer_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

Json command_message(std::int64_t id, const std::string& method, const Json& params,
                     const std::optional<std::string>& session_id) {
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  if (session_id) message["sessionId"] = *session_id;
  return message;
}

// Steps of one call after its command is out: frames until the reply.
asio::awaitable<base::Result<Json>> await_reply(CdpClient& client, std::int64_t id, std::string method) {
  std::string buffer;
  const auto frame_limit = client.impl().timeouts.frame_read;
  for (;;) {
    auto frame = co_await base::with_timeout(ws_read_frame(client), frame_limit);
    if (!frame) {
      if (frame.error().kind == base::ErrorKind::Timeout) co_return base::fail("CDP 读超时（30s）");
      co_return base::fail(frame.error());
    }
    switch (frame->opcode) {
      case 0:
      case 1:
        break;
      case 9: {
        auto sent = co_await write_all(client.impl().socket, kCdpPongFrame);
        if (!sent) co_return base::fail(sent.error());
        continue;
      }
      case 8:
        co_return base::fail("CDP 连接被关闭");
      default:
        continue;
    }
    if (frame->payload.size() > kCdpMessageLimit - buffer.size())
      co_return base::fail(kCdpMessageTooLargeText);
    buffer += frame->payload;
    auto parsed = base::parse_json_text(buffer, base::decode_json_value);
    if (!parsed) {
      // More frames may complete the message, but none can make it shallower.
      if (parsed.error().message == base::json_syntax::kRecursion)
        co_return base::fail("CDP 消息无法读取：" + parsed.error().display(), base::ErrorKind::Parse);
      continue;
    }
    Json message = std::move(*parsed);
    buffer.clear();
    if (integer_id(message) == id) {
      if (auto error = message.find("error"); error != message.end())
        co_return base::fail("CDP " + method + ": " + error->dump());
      if (auto result = message.find("result"); result != message.end()) co_return std::move(*result);
      co_return Json(nullptr);
    }
    if (!client.event_hook) continue;
    for (CdpCommand& command : client.event_hook(message)) {
      const std::int64_t next = ++client.next_id;
      auto sent =
          co_await cdp_send(client, command_message(next, command.method, command.params, command.sessionId));
      if (!sent) co_return base::fail(sent.error());
    }
  }
}

asio::awaitable<base::Result<Json>> send_and_await(CdpClient& client, std::int64_t id, std::string method,
                                                   Json message) {
  auto sent = co_await cdp_send(client, message);
  if (!sent) co_return base::fail(sent.error());
  co_return co_await await_reply(client, id, std::move(method));
}

asio::awaitable<base::Status> connect_tcp(tcp::socket& s, std::string authority) {
  const std::size_t colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(s.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return base::fail("连 CDP 端口失败：" + rec.message());
  auto [ec, endpoint] = co_await asio::async_connect(s, endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail("连 CDP 端口失败：" + ec.message());
  (void)endpoint;
  co_return base::Status{};
}

}  // namespace cdp_client_detail

namespace ccd = cdp_client_detail;

std::string ws_encode_text_frame(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x81));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  std::array<std::uint8_t, 4> key = ccd::kFallbackMask;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() >= 0) {
    const auto nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  }
  for (std::uint8_t k : key) frame.push_back(static_cast<char>(k));
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]));
  return frame;
}

std::optional<std::string> devtools_ws_url_in_line(std::string_view line) {
  const std::size_t start = line.find("ws://127.0.0.1:");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < line.size()) {
    auto [c, n] = ccd::decode_at(line, end);
    if (ccd::is_white_space(c)) break;
    end += n;
  }
  return std::string(line.substr(start, std::min(end, line.size()) - start));
}

boost::asio::awaitable<base::Result<CdpClient>> cdp_connect(std::string url, CdpTimeouts timeouts) {
  if (!url.starts_with("ws://")) co_return base::fail("CDP 需 ws:// URL");
  const std::string rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto connected = co_await base::with_timeout(ccd::connect_tcp(socket, authority), timeouts.connect);
  if (!connected) {
    if (connected.error().kind == base::ErrorKind::Timeout)
      co_return base::fail("连 CDP 端口超时（" + authority + "，5s）");
    co_return base::fail(connected.error());
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + authority +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + ccd::kHandshakeNonce +
      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto sent = co_await ccd::write_all(socket, request); !sent) co_return base::fail(sent.error());
  auto answer = co_await ccd::read_handshake_answer(socket, timeouts.handshake_read);
  if (!answer) co_return base::fail(answer.error());
  const std::string text = base::lossy_utf8(base::as_bytes(*answer));
  if (!text.starts_with("HTTP/1.1 101")) {
    std::string first = text.substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.pop_back();
    co_return base::fail("CDP 握手失败：" + first);
  }
  co_return CdpClient(std::make_unique<CdpClient::Impl>(std::move(socket), timeouts));
}

boost::asio::awaitable<base::Status> cdp_send(CdpClient& client, const Json& message) {
  std::string payload;
  payload.reserve(128);
  payload = message.dump();
  co_return co_await ccd::write_all(client.impl().socket, ws_encode_text_frame(payload));
}

boost::asio::awaitable<base::Result<WsFrame>> ws_read_frame(CdpClient& client) {
  tcp::socket& socket = client.impl().socket;
  std::uint8_t head[2];
  if (auto got = co_await ccd::read_exact(socket, head, 2); !got) co_return base::fail(got.error());
  WsFrame frame;
  frame.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  std::uint64_t length = head[1] & 0x7F;
  if (length == 126) {
    std::uint8_t ext[2];
    if (auto got = co_await ccd::read_exact(socket, ext, 2); !got) co_return base::fail(got.error());
    length = (std::uint64_t{ext[0]} << 8) | ext[1];
  } else if (length == 127) {
    std::uint8_t ext[8];
    if (auto got = co_await ccd::read_exact(socket, ext, 8); !got) co_return base::fail(got.error());
    length = 0;
    for (std::uint8_t b : ext) length = (length << 8) | b;
    if (length > kCdpFrameLimit) co_return base::fail("CDP 帧过大");
  }
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (masked)
    if (auto got = co_await ccd::read_exact(socket, key, 4); !got) co_return base::fail(got.error());
  frame.payload.assign(static_cast<std::size_t>(length), '\0');
  if (auto got = co_await ccd::read_exact(socket, frame.payload.data(), frame.payload.size()); !got)
    co_return base::fail(got.error());
  if (masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  co_return frame;
}

boost::asio::awaitable<base::Result<Json>> cdp_call(CdpClient& client, std::string method, Json params,
                                                    std::optional<std::string> session_id) {
  const std::int64_t id = ++client.next_id;
  Json message = ccd::command_message(id, method, params, session_id);
  auto reply = co_await base::with_timeout(ccd::send_and_await(client, id, method, std::move(message)),
                                           client.impl().timeouts.call);
  if (!reply && reply.error().kind == base::ErrorKind::Timeout)
    co_return base::fail("CDP " + method + " 超时（60s 无响应）");
  co_return reply;
}

boost::asio::awaitable<base::Result<std::string>> attach_page_target(CdpClient& client) {
  auto targets = co_await cdp_call(client, "Target.getTargets", Json::object());
  if (!targets) co_return base::fail(targets.error());
  const Json* infos =
      targets->is_object() && targets->contains("targetInfos") ? &(*targets)["targetInfos"] : nullptr;
  std::optional<std::string> target_id;
  if (infos && infos->is_array()) {
    for (const Json& info : *infos) {
      if (!info.is_object() || !info.contains("type") || info["type"] != "page") continue;
      if (info.contains("targetId") && info["targetId"].is_string())
        target_id = info["targetId"].get<std::string>();
      break;
    }
  }
  if (!target_id) co_return base::fail("无 page target");
  Json params = Json::object();
  params["targetId"] = *target_id;
  params["flatten"] = true;
  auto attached = co_await cdp_call(client, "Target.attachToTarget", std::move(params));
  if (!attached) co_return base::fail(attached.error());
  if (!attached->is_object() || !attached->contains("sessionId") || !(*attached)["sessionId"].is_string())
    co_return base::fail("attachToTarget 无 sessionId");
  co_return (*attached)["sessionId"].get<std::string>();
}

}  // namespace agent
