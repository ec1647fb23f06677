// The connection to one language server: JSON-RPC 2.0 in Content-Length frames over the server's
// standard input and output. A reader task reads the server's output all the time, so a chatty
// server never fills its pipe while a large write of ours waits: responses go to the waiting
// request, published diagnostics to the store, and the server's own requests are answered at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json_fwd.hpp"

namespace base {
class ChildProcess;
}

namespace agent::lsp {

enum class LspErrorKind : std::uint8_t { Spawn, Io, Rpc, Protocol, Eof };

struct LspError {
  LspErrorKind kind = LspErrorKind::Io;
  std::string text;       // the reason (Spawn, Io, Protocol) or the message (Rpc)
  std::int64_t code = 0;  // Rpc only

  static LspError spawn(std::string reason) { return {LspErrorKind::Spawn, std::move(reason), 0}; }
  static LspError io(std::string text) { return {LspErrorKind::Io, std::move(text), 0}; }
  static LspError rpc(std::int64_t code, std::string message) {
    return {LspErrorKind::Rpc, std::move(message), code};
  }
  static LspError protocol(std::string text) { return {LspErrorKind::Protocol, std::move(text), 0}; }
  static LspError eof() { return {LspErrorKind::Eof, {}, 0}; }

  std::string display() const;
  bool operator==(const LspError&) const = default;
};

template <class T>
using LspResult = std::expected<T, LspError>;

// The largest body accepted, and the longest header line (a server that writes no line feed
// fails there instead of filling memory).
inline constexpr std::size_t kLspMaxBody = 16777216;
inline constexpr std::size_t kLspMaxHeaderLine = 65536;

// Splits the server's output into messages. Feed bytes as they come; next() answers a message, a
// failure (after which the stream is unusable), or nothing while more bytes are needed.
class LspFrameParser {
 public:
  void feed(const std::uint8_t* data, std::size_t size);
  // `ended`: the output has ended, nothing more will be fed.
  std::optional<LspResult<base::Json>> next(bool ended);

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> length_;
  bool in_body_ = false;
};

// The frame of one outgoing message: "Content-Length: N\r\n\r\n" and the compact body.
std::string lsp_frame(const base::Json& message);

// Time limits of a connection; tests shorten them.
struct LspLimits {
  std::chrono::steady_clock::duration silence = std::chrono::seconds(60);  // per awaited message
  std::chrono::steady_clock::duration write = std::chrono::seconds(60);    // per outgoing message
  std::chrono::steady_clock::duration shutdown = std::chrono::seconds(2);  // "shutdown" + "exit"
};

namespace lsp_client_detail {
struct Shared;
}

class LspClient {
 public:
  // Takes the started server (piped input and output) and starts the reader on the calling
  // coroutine's executor.
  static boost::asio::awaitable<std::unique_ptr<LspClient>> attach(base::ChildProcess child,
                                                                   LspLimits limits);
  // Kills the server's process group.
  ~LspClient();
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  // One request with a fresh id (1, 2, ...): the response's "result" (null when absent), its
  // "error" as Rpc, or the connection's failure; Protocol "server 响应超时（60s）" when no message
  // arrives within the silence limit.
  boost::asio::awaitable<LspResult<base::Json>> lsp_send_request(const std::string& method,
                                                                 base::Json params);
  boost::asio::awaitable<LspResult<void>> lsp_send_notification(const std::string& method, base::Json params);
  // Waits up to `wait` for a non-empty published list for `uri`; answers what is stored (maybe
  // nothing) at the deadline or when the server's output has ended. Never fails.
  boost::asio::awaitable<std::vector<base::Json>> lsp_wait_diagnostics(
      const std::string& uri, std::chrono::steady_clock::duration wait);
  void forget_diagnostics(const std::string& uri);
  // Replaces the time limits (tests shorten them once the server has started).
  void set_limits(LspLimits limits);
  // "shutdown" and "exit" within the shutdown limit, then the process group is killed.
  boost::asio::awaitable<void> shutdown();

  // What the sessions keep per document: the text last sent and its version.
  std::map<std::string, std::pair<std::string, std::int64_t>> documents;

 private:
  explicit LspClient(std::shared_ptr<lsp_client_detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<lsp_client_detail::Shared> shared_;
  std::int64_t next_id_ = 0;
};

}  // namespace agent::lsp
