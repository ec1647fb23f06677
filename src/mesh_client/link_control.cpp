#include "mesh_client/link_control.hpp"

#include "base/async.hpp"
#include "mesh_client/text_rules.hpp"

namespace mesh_client {

namespace link_control_detail {

mesh::Gram control_gram(const p2p::NodeId& sender, mesh::GramKind kind, std::uint64_t id) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(id);
  gram.set_sender(std::string(base::as_text(sender)));
  gram.set_timestamp_ms(now_ms());
  return gram;
}

boost::asio::awaitable<void> bye_exchange(p2p::Connection connection, p2p::NodeId sender) {
  const mesh::Gram gram = control_gram(sender, mesh::GramKind::Bye, 1);
  (void)co_await send_gram_on(std::move(connection), gram);
}

}  // namespace link_control_detail

boost::asio::awaitable<base::Status> send_ping(MeshClient& client) {
  const mesh::Gram gram =
      link_control_detail::control_gram(client.self_id, mesh::GramKind::Ping, client.draw_gram_id());
  auto reply = co_await send_gram(client, gram);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return base::Status{};
}

boost::asio::awaitable<void> send_bye(MeshClient& client, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(
      link_control_detail::bye_exchange(client.connection.current(), client.self_id), limit);
  client.connection.close(0, kByeReason);
}

boost::asio::awaitable<void> send_bye_on(p2p::Connection connection, p2p::NodeId sender,
                                         std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(link_control_detail::bye_exchange(connection, sender), limit);
  connection.close(0, kByeReason);
}

boost::asio::awaitable<void> client_shutdown(p2p::Endpoint endpoint, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(endpoint.close(), limit);
}

}  // namespace mesh_client
