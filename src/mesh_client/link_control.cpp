#include "mesh_client/link_control.hpp"

#include "base/async.hpp"
#include "mesh_client/text_rules.hpp"

namespace mesh_client {

namespace link_control_detail {

mesh::Gram control_gram(const MeshClient& client, mesh::GramKind kind, std::uint64_t id) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(id);
  gram.set_sender(std::string(base::as_text(client.self_id)));
  gram.set_timestamp_ms(now_ms());
  return gram;
}

boost::asio::awaitable<void> bye_exchange(const MeshClient& client) {
  const mesh::Gram gram = control_gram(client, mesh::GramKind::Bye, 1);
  (void)co_await send_gram(client, gram);
}

}  // namespace link_control_detail

boost::asio::awaitable<base::Status> send_ping(MeshClient& client) {
  const mesh::Gram gram =
      link_control_detail::control_gram(client, mesh::GramKind::Ping, client.draw_gram_id());
  auto reply = co_await send_gram(client, gram);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return base::Status{};
}

boost::asio::awaitable<void> send_bye(MeshClient& client, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(link_control_detail::bye_exchange(client), limit);
  client.connection.close(0, kByeReason);
}

boost::asio::awaitable<void> client_shutdown(p2p::Endpoint endpoint, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(endpoint.close(), limit);
}

}  // namespace mesh_client
