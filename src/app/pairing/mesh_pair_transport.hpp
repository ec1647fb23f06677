// Pairing over real mesh clients: the approving device's sender on its live connection, and the
// new device's temporary connection. Each frame is a direct frame (kind 10) whose crc is the
// BLAKE3 digest of its payload, written on its own stream; the home node's answer (an error reply
// included) decides success.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/pairing/device_commands.hpp"
#include "app/pairing/pair_approval.hpp"
#include "app/pairing/temporary_link.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::pairing {

// A direct frame from `sender` to `receiver` carrying `json` under `type_url`.
mesh::Gram pair_direct_gram(const p2p::NodeId& sender, const crypto::PublicKey& receiver,
                            std::string_view type_url, std::string json);

// Sends from the client's identity (its self_id).
class MeshPairSender : public PairSender {
 public:
  explicit MeshPairSender(std::shared_ptr<const mesh_client::MeshClient> client,
                          std::chrono::steady_clock::duration timeout = kDeviceCallTimeout);
  boost::asio::awaitable<mesh_client::CallResult<void>> send_direct(crypto::PublicKey to,
                                                                    std::string type_url,
                                                                    std::string json) override;

 private:
  std::shared_ptr<const mesh_client::MeshClient> client_;
  std::chrono::steady_clock::duration timeout_;
};

// The new device's temporary connection; the connection closes with the last handle.
class MeshTemporaryLink : public TemporaryLink {
 public:
  explicit MeshTemporaryLink(mesh_client::MeshClient client,
                             std::chrono::steady_clock::duration timeout = kDeviceCallTimeout);
  boost::asio::awaitable<mesh_client::CallResult<std::string>> call_text(std::string method,
                                                                         std::string params) override;
  boost::asio::awaitable<mesh_client::CallResult<void>> send_request(crypto::PublicKey to,
                                                                     std::string json) override;
  std::optional<mesh_client::QueueReceiver<mesh::Gram>> take_inbox() override;

 private:
  mesh_client::MeshClient client_;
  std::chrono::steady_clock::duration timeout_;
};

}  // namespace app::pairing
