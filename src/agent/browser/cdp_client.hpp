// The DevTools protocol client: a WebSocket of our own over one TCP connection to the browser's
// DevTools port (the handshake read byte by byte, one unfragmented masked text frame per message,
// incoming frames read with exact-length reads), one command at a time with its reply, and an
// event hook that answers the events arriving while a command waits.
//
// A client belongs to one task; cdp_call has it to itself until it returns. Dropping the client
// closes the connection without a close frame.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent {

using base::Json;

inline constexpr std::size_t kCdpHandshakeLimit = 8192;
inline constexpr std::uint64_t kCdpFrameLimit = 67108864;  // 64 MiB
// One message joined from its frames is held up to the same size; a larger one fails the call.
inline constexpr std::size_t kCdpMessageLimit = kCdpFrameLimit;
inline constexpr const char* kCdpMessageTooLargeText = "CDP 消息过大";
// The six bytes answering a ping: a final pong, masked with a zero key, empty.
inline constexpr std::string_view kCdpPongFrame{"\x8A\x80\x00\x00\x00\x00", 6};

struct CdpTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  std::chrono::steady_clock::duration handshake_read = std::chrono::seconds(30);
  std::chrono::steady_clock::duration frame_read = std::chrono::seconds(30);
  std::chrono::steady_clock::duration call = std::chrono::seconds(60);
};

// A command that an event hook asks the client to send.
struct CdpCommand {
  std::string method;
  Json params;
  std::optional<std::string> sessionId;
};

// Sees every incoming message that is not the awaited reply; the commands it answers are sent at
// once with fresh ids, their replies not awaited.
using CdpEventHook = std::function<std::vector<CdpCommand>(const Json& message)>;

struct WsFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

class CdpClient {
 public:
  struct Impl;
  explicit CdpClient(std::unique_ptr<Impl> impl);
  CdpClient(CdpClient&&) noexcept;
  CdpClient& operator=(CdpClient&&) noexcept;
  ~CdpClient();

  std::int64_t next_id = 0;
  CdpEventHook event_hook;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// 0x81, the length code with the mask bit (and 2 or 8 bytes of extended length), a masking key
// from the wall clock's sub-second nanoseconds, and the masked payload.
std::string ws_encode_text_frame(std::string_view payload);

// The DevTools WebSocket URL in one line of the browser's standard error: from the first
// "ws://127.0.0.1:" to the first white space after it, or nothing.
std::optional<std::string> devtools_ws_url_in_line(std::string_view line);

// Connects to a "ws://" URL and performs the WebSocket handshake.
boost::asio::awaitable<base::Result<CdpClient>> cdp_connect(std::string url, CdpTimeouts timeouts = {});

// Writes the value as one text frame.
boost::asio::awaitable<base::Status> cdp_send(CdpClient& client, const Json& message);

// Reads one frame (the caller bounds the time).
boost::asio::awaitable<base::Result<WsFrame>> ws_read_frame(CdpClient& client);

// Sends one command and answers its reply's "result" (null when it has none); events that arrive
// meanwhile go to the event hook.
boost::asio::awaitable<base::Result<Json>> cdp_call(CdpClient& client, std::string method, Json params,
                                                    std::optional<std::string> session_id = std::nullopt);

// Attaches to the first page target in flattened mode and answers its "sessionId".
boost::asio::awaitable<base::Result<std::string>> attach_page_target(CdpClient& client);

}  // namespace agent
