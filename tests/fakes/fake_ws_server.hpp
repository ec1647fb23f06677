// A scripted WebSocket server on 127.0.0.1 (a free port) for the DevTools client: it accepts one
// connection, reads the handshake request up to its empty line, then plays the queued steps
// (raw bytes, a wait for one client frame, a pause, closing), and afterwards keeps reading the
// client's frames until the connection ends. Every client frame is recorded, unmasked.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

struct WsClientFrame {
  std::string header;  // the bytes before the masking key
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// A server frame: FIN and the opcode, the length (7, 16 or 64 bits), no mask.
std::string ws_server_frame(std::uint8_t opcode, const std::string& payload, bool fin = true);

class FakeWsServer : public std::enable_shared_from_this<FakeWsServer> {
 public:
  static std::shared_ptr<FakeWsServer> start(boost::asio::any_io_executor executor);
  ~FakeWsServer();

  std::uint16_t port() const;
  std::string url(const std::string& path = "/devtools/browser/x") const;

  // Steps, queued before the client connects.
  FakeWsServer& send(std::string bytes);
  FakeWsServer& await_frame();  // waits until the client has sent one more frame
  FakeWsServer& pause(std::chrono::milliseconds duration);
  FakeWsServer& close();

  std::string request() const;
  std::vector<WsClientFrame> frames() const;
  void stop();

  struct Impl;
  explicit FakeWsServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
