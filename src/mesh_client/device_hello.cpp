#include "mesh_client/device_hello.hpp"

#include <algorithm>

#include "base/async.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/rpc_call.hpp"

namespace mesh_client {

boost::asio::awaitable<CallResult<MeshClient>> device_hello(p2p::Endpoint& endpoint, p2p::NodeAddress address,
                                                            const mesh::DeviceCert& cert) {
  if (cert.account().size() != p2p::kNodeIdSize) co_return call_failed("bad cert account");
  auto client = co_await mesh_connect(endpoint, std::move(address));
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto answer = co_await hello_on(*client, cert);
  if (answer && answer->ok()) co_return std::move(*client);
  if (answer) {
    client->connection.close(0, kHelloRejectedReason);
    co_return call_failed(answer->error());
  }
  p2p::Connection connection = client->connection.current();
  auto closed = co_await base::with_timeout(connection.closed(), kHelloCloseWait);
  if (closed) co_return call_failed(closed->display());
  co_return std::unexpected(std::move(answer.error()));
}

boost::asio::awaitable<CallResult<mesh::CommandResult>> hello_on(MeshClient& client,
                                                                 const mesh::DeviceCert& cert) {
  if (cert.account().size() != p2p::kNodeIdSize) co_return call_failed("bad cert account");
  mesh::Any params;
  params.set_type_url("quorvel.v1.DeviceCert");
  const base::Bytes encoded = mesh::encode_device_cert(cert);
  params.set_value(std::string(base::as_text(encoded)));
  auto answer = co_await rpc_call(client, "device.hello", std::move(params), client.device_id);
  if (answer && answer->ok()) std::copy(cert.account().begin(), cert.account().end(), client.self_id.begin());
  co_return answer;
}

boost::asio::awaitable<std::expected<MeshClient, std::string>> dial_or_hello(p2p::Endpoint& endpoint,
                                                                             p2p::NodeAddress address,
                                                                             const mesh::DeviceCert* cert) {
  // Two plain statements: g++ 12 mishandles co_await inside a conditional expression.
  CallResult<MeshClient> client = call_failed("");
  if (cert) {
    client = co_await device_hello(endpoint, std::move(address), *cert);
  } else {
    client = co_await mesh_connect(endpoint, std::move(address));
  }
  if (!client) co_return std::unexpected(fmt_call_error(client.error()));
  co_return std::move(*client);
}

}  // namespace mesh_client
