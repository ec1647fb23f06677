// Opening a mesh client for a node service: the endpoint bound in the service's mode,
// the direct attempt with a JSON node address first, and the dial (with the device
// hello when a certificate is given).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_key.hpp"
#include "mesh/records.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace mesh_client {

inline constexpr const char* kSelfHostNeedsPkarrText =
    "selfhost 模式需要填写 pkarr 端点(如 https://relay.example.com/pkarr)";

struct OpenedClient {
  p2p::Endpoint endpoint;
  MeshClient client;
};

// How long the steps of an opening may take.
struct OpenTimings {
  std::chrono::milliseconds direct_attempt{3000};    // the direct dial of a JSON node address
  std::chrono::milliseconds abandon_endpoint{1000};  // closing an endpoint after a failed dial
  std::chrono::milliseconds abandon_direct{3000};    // closing the endpoint of a failed direct attempt
};

// The node service as the user configured it.
struct NodeService {
  std::vector<std::string> relay_urls;
  std::optional<std::string> pkarr_url;
  std::optional<std::string> dns_origin;
  std::string mode;
  std::string node;
};

enum class ServiceMode { Lan, SelfHost, Nat };
// The mode text trimmed and lowered: "lan"/"local", "self"/"custom"/"selfhost", else Nat.
ServiceMode service_mode(std::string_view mode);

// Binds, dials and (with `cert`) introduces the client as a device. Errors are texts.
boost::asio::awaitable<std::expected<OpenedClient, std::string>> open_mesh_client(
    const NodeService& service, const crypto::SecretKey& secret, const mesh::DeviceCert* cert,
    OpenTimings timings);

}  // namespace mesh_client
