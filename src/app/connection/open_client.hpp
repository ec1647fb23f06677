// Opening a mesh client for a node service (mesh_client/open_client.hpp) with the connection
// commands' timings.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/connection/connection_state.hpp"
#include "mesh_client/open_client.hpp"

namespace app::connection {

using mesh_client::kSelfHostNeedsPkarrText;
using mesh_client::NodeService;
using mesh_client::OpenedClient;
using mesh_client::service_mode;
using mesh_client::ServiceMode;

// The result is filled by position, so the order here must follow the fields of OpenTimings:
// direct attempt, abandoning the endpoint, abandoning the direct try.
inline mesh_client::OpenTimings open_timings(const Timings& timings) {
  return {timings.direct_attempt, timings.abandon_endpoint, timings.abandon_direct};
}

// A plain function that hands on the inner awaitable: `timings` is read during the call, not when
// the result is awaited. A null `cert` is passed through as it is.
inline boost::asio::awaitable<std::expected<OpenedClient, std::string>> open_mesh_client(
    const NodeService& service, const crypto::SecretKey& secret, const mesh::DeviceCert* cert,
    const Timings& timings) {
  return mesh_client::open_mesh_client(service, secret, cert, open_timings(timings));
}

}  // namespace app::connection
