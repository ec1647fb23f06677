// A temporary connection to an account's home node under a throw-away identity, as pairing from a
// new device and the emergency device freeze use it. The opener finds the node through the
// account registry and dials it; the application wires in the real mesh client, tests a stand-in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"
#include "mesh_client/async_queue.hpp"
#include "mesh_client/call_error.hpp"

namespace app::pairing {

// The connection closes once the last holder lets go.
class TemporaryLink {
 public:
  virtual ~TemporaryLink() = default;
  // A node method with text parameters ("name.login", "device.freeze"); the node's answer text.
  virtual boost::asio::awaitable<mesh_client::CallResult<std::string>> call_text(std::string method,
                                                                                 std::string params) = 0;
  // One direct frame (kind 10, type "quorvel.v1/pair.request") to `to`.
  virtual boost::asio::awaitable<mesh_client::CallResult<void>> send_request(crypto::PublicKey to,
                                                                             std::string json) = 0;
  // The receiving end of the connection's inbox; nothing once taken.
  virtual std::optional<mesh_client::QueueReceiver<mesh::Gram>> take_inbox() = 0;
};

// Where a node found by its key is looked for: the relays and the discovery endpoints of the
// federation the page is set up for (an invite link, a local run); empty parts take the built-in
// ones.
struct NodeRoutes {
  std::vector<std::string> relay_urls;
  std::optional<std::string> pkarr_url;
  std::optional<std::string> dns_origin;
};

class TemporaryLinkOpener {
 public:
  virtual ~TemporaryLinkOpener() = default;
  // Finds the home node of `domain` through the registry at `registry` (empty: the built-in one)
  // and connects to it under `identity`, looking for it along `routes`; errors are the user texts
  // of the look-up or the dial.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> open(
      std::string registry, std::string domain, crypto::SecretKey identity, NodeRoutes routes) = 0;
};

}  // namespace app::pairing
