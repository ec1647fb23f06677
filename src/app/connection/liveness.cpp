#include "app/connection/liveness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/connection/text_rules.hpp"
#include "base/async.hpp"

namespace app::connection {

namespace liveness_detail {

mesh::Gram control_gram(const mesh_client::MeshClient& client, mesh::GramKind kind, std::uint64_t id) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(id);
  gram.set_sender(std::string(base::as_text(client.self_id)));
  gram.set_timestamp_ms(now_ms());
  return gram;
}

boost::asio::awaitable<void> bye_exchange(const mesh_client::MeshClient& client) {
  const mesh::Gram gram = control_gram(client, mesh::GramKind::Bye, 1);
  (void)co_await mesh_client::send_gram(client, gram);
}

}  // namespace liveness_detail

boost::asio::awaitable<base::Status> send_ping(mesh_client::MeshClient& client) {
  const mesh::Gram gram = liveness_detail::control_gram(client, mesh::GramKind::Ping, client.draw_gram_id());
  auto reply = co_await mesh_client::send_gram(client, gram);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return base::Status{};
}

boost::asio::awaitable<void> send_bye(mesh_client::MeshClient& client, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(liveness_detail::bye_exchange(client), limit);
  client.connection.close(0, kByeReason);
}

boost::asio::awaitable<void> client_shutdown(p2p::Endpoint endpoint, std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(endpoint.close(), limit);
}

boost::asio::awaitable<void> probe_connection(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                              SignalSender roam) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::chrono::milliseconds interval{};
    std::chrono::milliseconds ping_deadline{};
    {
      auto held = state.lock();
      if (!held) co_return;
      interval = held->timings.probe_interval;
      ping_deadline = held->timings.ping_deadline;
    }
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);

    std::shared_ptr<mesh_client::MeshClient> client;
    {
      auto held = state.lock();
      if (!held) co_return;
      auto slot = co_await held->connection.lock();
      if (!slot->has_value() || (*slot)->generation != generation) co_return;
      client = (*slot)->client;
    }
    auto pinged = co_await base::with_timeout(send_ping(*client), ping_deadline);
    bool failed = false;
    if (!pinged) {
      // An error reply on an open connection still shows that the node answers.
      failed = pinged.error().kind == base::ErrorKind::Timeout ||
               mesh_client::mesh_error_text(*client).has_value();
    }
    client.reset();
    if (failed) (void)roam.push(Signal{});
  }
}

}  // namespace app::connection
