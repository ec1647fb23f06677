// WebSocket connections carrying binary messages, over TLS ("https"/"wss" URLs) or plain TCP
// ("http"/"ws"): the client side dials a URL, the listener side accepts on 127.0.0.1 or any
// address it is given. One read and one write may be outstanding at once; writes of one
// connection are made one after the other by their caller.
//
// Every wait is bounded: connecting (TCP, TLS and the upgrade) by `connect_timeout`, and an
// open connection by `idle_timeout`, within which the peer must answer a ping. Closing the
// connection (or dropping it) ends what waits on it; cancelling an awaiting coroutine does too.
//
// TLS trust on the client side: OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR
// count) and the built-in roots; the server's name is checked against its certificate.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace net {

struct WsOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds idle_timeout{20000};
  // Larger messages from the peer end the connection.
  std::size_t max_message = 1u << 20;
};

class WsConnection {
 public:
  // Dials `url` (http, https, ws or wss) and upgrades to a WebSocket on its path.
  static boost::asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> connect(
      boost::asio::any_io_executor executor, std::string url, WsOptions options = {});

  virtual ~WsConnection() = default;
  // The next binary or text message.
  virtual boost::asio::awaitable<base::Result<base::Bytes>> read() = 0;
  // Sends one binary message.
  virtual boost::asio::awaitable<base::Status> write(base::ByteView message) = 0;
  // Sends one binary message made of `parts` one after the other, taken from where they are.
  virtual boost::asio::awaitable<base::Status> write_gather(std::span<const base::ByteView> parts) = 0;
  // Ends the connection at once; waiting reads and writes fail.
  virtual void close() = 0;
  // The path of the upgrade request (listener side).
  virtual const std::string& target() const = 0;
};

// Accepts WebSocket connections on a TCP port of its own.
class WsListener {
 public:
  // TLS when `cert_pem` (the chain, leaf first) and `key_pem` are given, plain otherwise.
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  static base::Result<std::shared_ptr<WsListener>> listen(boost::asio::any_io_executor executor,
                                                          std::string host, std::uint16_t port,
                                                          std::optional<Tls> tls, WsOptions options = {});
  virtual ~WsListener() = default;
  virtual std::uint16_t port() const = 0;
  // The next connection whose upgrade completed; fails once the listener is closed.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> accept() = 0;
  virtual void close() = 0;
};

}  // namespace net
