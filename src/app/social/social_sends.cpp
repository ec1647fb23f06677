#include "app/social/social_sends.hpp"

#include "app/connection/send_to_command.hpp"
#include "app/connection/text_rules.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::social {

namespace social_sends_detail {

using Client = std::shared_ptr<mesh_client::MeshClient>;

// A call of the node as an attempt of the send rule: 0 on success.
boost::asio::awaitable<base::Result<std::uint64_t>> as_attempt(
    boost::asio::awaitable<mesh_client::CallResult<void>> call) {
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(mesh_client::call_error_text(done.error()));
  co_return std::uint64_t{0};
}

boost::asio::awaitable<base::Result<std::uint64_t>> publish_once(Client client, p2p::NodeId channel,
                                                                 std::string body) {
  co_return co_await as_attempt(mesh_client::rpc_channel_publish(*client, channel, body));
}

boost::asio::awaitable<base::Result<std::uint64_t>> mark_once(Client client, p2p::NodeId conversation,
                                                              std::uint64_t read_up_to_ms) {
  co_return co_await as_attempt(mesh_client::rpc_read_mark(*client, conversation, read_up_to_ms));
}

boost::asio::awaitable<base::Result<std::uint64_t>> presence_once(Client client, std::string status) {
  co_return co_await as_attempt(mesh_client::rpc_presence_set(*client, status));
}

connection::SendAttempt publish_attempt(p2p::NodeId channel, std::string body) {
  return [channel, body = std::move(body)](Client client) {
    return publish_once(std::move(client), channel, body);
  };
}

connection::SendAttempt mark_attempt(p2p::NodeId conversation, std::uint64_t read_up_to_ms) {
  return [conversation, read_up_to_ms](Client client) {
    return mark_once(std::move(client), conversation, read_up_to_ms);
  };
}

connection::SendAttempt presence_attempt(std::string word) {
  return [word = std::move(word)](Client client) { return presence_once(std::move(client), word); };
}

boost::asio::awaitable<base::Status> run(std::shared_ptr<connection::ConnectionState> state, AppHandle app,
                                         connection::SendAttempt attempt) {
  auto done = co_await connection::run_send_rule(std::move(state), std::move(app), std::move(attempt));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return base::Status{};
}

}  // namespace social_sends_detail

boost::asio::awaitable<base::Status> channel_publish(std::shared_ptr<connection::ConnectionState> state,
                                                     AppHandle app, std::string channel_id,
                                                     std::string body) {
  using namespace social_sends_detail;
  auto channel = connection::parse_entity_id(channel_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return co_await run(std::move(state), std::move(app), publish_attempt(*channel, std::move(body)));
}

boost::asio::awaitable<base::Status> read_mark(std::shared_ptr<connection::ConnectionState> state,
                                               AppHandle app, std::string conversation,
                                               std::uint64_t read_up_to_ms) {
  using namespace social_sends_detail;
  auto conv = connection::parse_entity_id(conversation);
  if (!conv) co_return std::unexpected(std::move(conv.error()));
  co_return co_await run(std::move(state), std::move(app), mark_attempt(*conv, read_up_to_ms));
}

boost::asio::awaitable<base::Status> presence_set(std::shared_ptr<connection::ConnectionState> state,
                                                  AppHandle app, std::string status) {
  using namespace social_sends_detail;
  co_return co_await run(std::move(state), std::move(app),
                         presence_attempt(std::string(connection::trim_unicode(status))));
}

std::vector<p2p::NodeId> collect_entity_ids(const std::vector<std::string>& texts) {
  std::vector<p2p::NodeId> keys;
  for (const std::string& text : texts) {
    auto key = connection::parse_entity_id(text);
    if (!key) continue;
    if (keys.empty()) keys.reserve(4);
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace app::social
