// A relay server speaking the endpoints' relay protocol (p2p/relay_protocol.hpp) over TLS
// on 127.0.0.1 (a free port), with a test CA written to `dir`/ca.pem that clients trust
// (SSL_CERT_FILE). Each client first gets a challenge and must sign it with its node key;
// until it has, nothing it sends is forwarded. Packets go to the client connected under
// the destination id, through a bounded queue per client; packets for ids nobody is
// connected under, or for a full queue, are dropped and counted.
//
// Each client connection runs on a strand of its own over the executor the server is given,
// so a multi-threaded executor forwards on several threads; a packet for another client is
// handed to that client's strand. The server's calls may come from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "p2p/node_id.hpp"

namespace fakes {

class FakeRelayServer {
 public:
  struct Options {
    std::size_t queue_messages = 256;  // per client
    bool tls = true;
  };
  struct Counts {
    std::size_t authenticated = 0;    // clients that proved their key
    std::size_t refused = 0;          // clients that did not
    std::size_t forwarded = 0;        // messages of packets handed on
    std::size_t dropped_unknown = 0;  // for an id nobody is connected under
    std::size_t dropped_full = 0;     // for a client whose queue was full
  };

  static std::shared_ptr<FakeRelayServer> start(boost::asio::any_io_executor executor,
                                                const std::filesystem::path& dir, Options options);
  static std::shared_ptr<FakeRelayServer> start(boost::asio::any_io_executor executor,
                                                const std::filesystem::path& dir) {
    return start(std::move(executor), dir, Options{});
  }
  ~FakeRelayServer();

  // "https://127.0.0.1:<port>/relay"
  std::string url() const;
  const std::filesystem::path& ca_file() const;
  Counts counts() const;
  // Returns once a client has proven `id` (true), or after `limit` (false).
  boost::asio::awaitable<bool> wait_for_client(p2p::NodeId id, std::chrono::milliseconds limit);
  // Ends every client connection (they connect again); stop() ends the listener too.
  void drop_clients();
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace fakes
