/*
 * Dials a node and ties a reader task and a client handle to what they share. mesh_connect makes
 * the call maps, the queues and the link state, gives the reader the sending ends and the client
 * the receiving ends, and starts the reader before it returns the handle. A renewal goes through
 * the same dial but stops at the bare connection, with no client or reader made here.
 */
#include "mesh_client/mesh_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/background.hpp"
#include "p2p/endpoint_bind.hpp"

namespace mesh_client {

boost::asio::awaitable<std::expected<p2p::Connection, p2p::TransportError>> transport_connect(
    p2p::Endpoint& endpoint, p2p::NodeAddress address) {
  auto connection = co_await endpoint.connect(std::move(address), std::string(p2p::kMeshAlpn));
  if (!connection) co_return std::unexpected(p2p::TransportError{connection.error().message});
  co_return std::move(*connection);
}

// The endpoint comes by value, so that the coroutine's own handle lives through the dial, which
// takes it by reference.
boost::asio::awaitable<base::Result<p2p::Connection>> dial_node_again(p2p::Endpoint endpoint,
                                                                      p2p::NodeId node) {
  auto address = p2p::node_address_from_id(node);
  if (!address) co_return base::fail(address.error().display());
  auto connection = co_await transport_connect(endpoint, std::move(*address));
  if (!connection) co_return base::fail(connection.error().display());
  co_return std::move(*connection);
}

boost::asio::awaitable<CallResult<MeshClient>> mesh_connect(p2p::Endpoint& endpoint, p2p::NodeAddress address,
                                                            ReaderOptions options) {
  auto connection = co_await transport_connect(endpoint, std::move(address));
  if (!connection) co_return call_failed(connection.error().display());

  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<PendingCalls>();
  auto streaming = std::make_shared<StreamingCalls>();
  auto [inbox_tx, inbox_rx] = make_queue<mesh::Gram>(executor);
  auto [calls_tx, calls_rx] = make_queue<IncomingCall>(executor, options.incoming_call_capacity);
  auto state = std::make_shared<ReaderState>();
  ConnectionLink link(*connection, executor);

  // The maps and the state are copied here and moved into the client below, so both sides work on
  // the same objects. link.state() has to be taken before link itself is moved.
  ReaderShares shares{*connection,
                      pending,
                      streaming,
                      std::move(inbox_tx),
                      std::move(calls_tx),
                      state,
                      options.push_read_limit,
                      link.state()};
  base::spawn_detached(executor, "mesh reader", mesh_reader(std::move(shares)));

  const p2p::NodeId own_id = endpoint.node_id();
  // The values follow the member order of MeshClient. self_id and device_id share one type and
  // start out equal, so a mix-up of the two would not show here.
  MeshClient client{std::move(link),
                    own_id,
                    own_id,
                    std::make_shared<std::atomic<std::uint64_t>>(first_gram_id()),
                    std::move(pending),
                    std::move(streaming),
                    std::move(inbox_rx),
                    std::move(calls_rx),
                    std::move(state),
                    std::make_shared<SentToSelf>()};
  co_return std::move(client);
}

}  // namespace mesh_client
