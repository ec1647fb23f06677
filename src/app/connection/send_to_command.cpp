#include "app/connection/send_to_command.hpp"

#include "app/connection/message_sends.hpp"
#include "app/connection/reconnect.hpp"
#include "app/connection/text_rules.hpp"
#include "base/async.hpp"

namespace app::connection {

namespace send_to_command_detail {

boost::asio::awaitable<base::Result<std::uint64_t>> send_frame(
    std::shared_ptr<mesh_client::MeshClient> client, MessageSend what, p2p::NodeId to, std::string body) {
  switch (what) {
    case MessageSend::Text:
      co_return co_await send_text_gram(*client, to, body);
    case MessageSend::GroupText:
      co_return co_await send_group_gram(*client, to, body);
    case MessageSend::Rich:
      co_return co_await send_media_gram(*client, to, base::as_bytes(body), false);
    case MessageSend::GroupRich:
      co_return co_await send_media_gram(*client, to, base::as_bytes(body), true);
  }
  co_return base::fail("unknown send");
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_once(std::shared_ptr<mesh_client::MeshClient> client,
                                                              MessageSend what, p2p::NodeId to,
                                                              std::string body,
                                                              std::chrono::milliseconds deadline) {
  co_return co_await base::with_timeout(send_frame(std::move(client), what, to, std::move(body)), deadline);
}

bool timed_out(const base::Error& error) { return error.kind == base::ErrorKind::Timeout; }

}  // namespace send_to_command_detail

boost::asio::awaitable<base::Result<std::uint64_t>> send_message(std::shared_ptr<ConnectionState> state,
                                                                 AppHandle app, MessageSend what,
                                                                 std::string target, std::string text) {
  using namespace send_to_command_detail;
  auto to = parse_entity_id(target);
  if (!to) co_return std::unexpected(std::move(to.error()));

  std::shared_ptr<mesh_client::MeshClient> client;
  std::uint64_t generation = 0;
  {
    auto slot = co_await state->connection.lock();
    if (!slot->has_value()) co_return base::fail(kNotConnectedText);
    client = (*slot)->client;
    generation = (*slot)->generation;
  }
  const auto deadline = state->timings.send_deadline;
  auto first = co_await send_once(client, what, *to, text, deadline);
  if (first) co_return first;
  if (!timed_out(first.error()) && !mesh_client::mesh_error_text(*client)) co_return first;

  if (auto healed = co_await connection_reconnect(state, app, generation); !healed) {
    state->raise_roam_signal();
    co_return std::unexpected(std::move(healed.error()));
  }
  auto fresh = co_await require_connection(*state);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto second = co_await send_once(*fresh, what, *to, text, deadline);
  if (!second && timed_out(second.error())) {
    state->raise_roam_signal();
    co_return base::fail(kUndeliveredAfterReconnectText);
  }
  co_return second;
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_to(std::shared_ptr<ConnectionState> state,
                                                            AppHandle app, std::string target,
                                                            std::string text) {
  co_return co_await send_message(std::move(state), std::move(app), MessageSend::Text, std::move(target),
                                  std::move(text));
}

}  // namespace app::connection
