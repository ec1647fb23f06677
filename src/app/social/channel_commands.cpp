/*
 * Turns the page's channel requests into single calls on the live connection. Creating,
 * subscribing, unsubscribing and changing the description all fill a ChannelOp and send it through
 * channel_call, which sets the time limit, while listing sends an empty request and turns the
 * decoded answer into JSON. Arguments and connection are checked before anything is sent, and the
 * first error ends the command. The coroutines hold the client by shared pointer, so it outlives
 * the call they wait for.
 */
#include "app/social/channel_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "app/social/social_json.hpp"
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/social_codec.hpp"
#include "mesh_client/bounded_call.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::social {

namespace channel_commands_detail {

using connection::parse_entity_id;
using connection::trim_unicode;
using Client = std::shared_ptr<mesh_client::MeshClient>;

// The record's id and key fields take raw bytes in a std::string, not hexadecimal text. The length
// comes from the view, so a zero byte inside a key does not cut it short.
std::string bytes_text(base::ByteView bytes) { return std::string(base::as_text(bytes)); }

// rpc_channel_op under the call limit; a missed limit is the call's time-out.
boost::asio::awaitable<base::Status> channel_call(const Client& client, std::string_view method,
                                                  mesh::ChannelOp op, milliseconds timeout) {
  // The operation is moved into the call, so the caller's record is spent afterwards, whatever the
  // outcome.
  co_return co_await mesh_client::bounded_call(mesh_client::rpc_channel_op(*client, method, std::move(op)),
                                               timeout);
}

// The live connection, then the channel id: the order in which their errors are answered.
boost::asio::awaitable<base::Result<std::pair<Client, p2p::NodeId>>> connection_and_id(
    ConnectionState& state, const std::string& channel_id) {
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto id = parse_entity_id(channel_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::pair{std::move(*client), *id};
}

}  // namespace channel_commands_detail

boost::asio::awaitable<base::Result<std::string>> channel_create(ConnectionState& state, std::string name,
                                                                 std::string topic, std::string avatar,
                                                                 milliseconds timeout) {
  using namespace channel_commands_detail;
  // The size is taken before trimming and before the connection is asked for: 131072 bytes pass,
  // 131073 are refused even if the surplus is blank space, and an oversized avatar is reported
  // even when offline.
  if (avatar.size() > kAvatarLimitBytes) co_return base::fail(kAvatarTooLargeText);
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::string channel_id;
  mesh::ChannelOp op;
  {
    // The seed goes to the home node only; the pair is wiped when this scope ends.
    const crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    // A channel's id is the public key of a pair made for it. The page gets it as 64 hexadecimal
    // digits, the node as the same 32 raw bytes; both must come from this one key, and have to be
    // taken before the pair goes out of scope.
    channel_id = base::hex_encode(key.public_key());
    op.set_channel_id(bytes_text(key.public_key()));
    op.set_channel_key(bytes_text(key.seed().view()));
  }
  op.set_name(std::string(trim_unicode(name)));
  op.set_topic(std::string(trim_unicode(topic)));
  op.set_avatar(std::string(trim_unicode(avatar)));
  auto done = co_await channel_call(*client, "channel.create", std::move(op), timeout);
  // The id made above is answered only when the node's call succeeds; on failure the caller gets
  // the error alone.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return channel_id;
}

boost::asio::awaitable<base::Result<base::Json>> channel_list(ConnectionState& state, milliseconds timeout) {
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The call below takes the client by reference across a suspension. Owning a share in this frame
  // keeps the client alive until the answer is in, even if the connection state lets go of it
  // meanwhile.
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  auto outcome = co_await mesh_client::rpc_call_within(*held, "channel.list", mesh::Any{}, timeout);
  // The failures are told apart in order: the call itself failed, the node answered with an error,
  // the answer carries no payload, or the payload does not decode. The result may be read only
  // after the first three are ruled out.
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  if (!outcome->has_result()) co_return base::fail(kNoPayloadText);
  auto list = mesh::decode_channel_list(base::as_bytes(outcome->result().value()));
  if (!list) co_return base::fail(list.error().text());
  base::Json out = base::Json::array();
  for (const mesh::Channel& channel : list->channels()) out.push_back(channel_json(channel));
  co_return out;
}

boost::asio::awaitable<base::Status> channel_sub(ConnectionState& state, std::string channel_id,
                                                 std::string name, milliseconds timeout) {
  using namespace channel_commands_detail;
  auto target = co_await connection_and_id(state, channel_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  mesh::ChannelOp op;
  op.set_channel_id(bytes_text(target->second));
  op.set_name(std::string(trim_unicode(name)));
  co_return co_await channel_call(target->first, "channel.sub", std::move(op), timeout);
}

boost::asio::awaitable<base::Status> channel_unsub(ConnectionState& state, std::string channel_id,
                                                   milliseconds timeout) {
  using namespace channel_commands_detail;
  auto target = co_await connection_and_id(state, channel_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  mesh::ChannelOp op;
  op.set_channel_id(bytes_text(target->second));
  co_return co_await channel_call(target->first, "channel.unsub", std::move(op), timeout);
}

boost::asio::awaitable<base::Status> channel_set_meta(ConnectionState& state, ChannelMeta meta,
                                                      milliseconds timeout) {
  using namespace channel_commands_detail;
  // Both size checks come before the connection and the id, so of several errors the avatar's is
  // answered first, then the cover's, then the connection's, then the id's.
  if (meta.avatar.size() > kAvatarLimitBytes) co_return base::fail(kAvatarTooLargeText);
  // A cover left out and an empty one end up as the same empty field in the operation.
  const std::string cover = meta.cover.value_or(std::string());
  if (cover.size() > kCoverLimitBytes) co_return base::fail(kCoverTooLargeText);
  auto target = co_await connection_and_id(state, meta.channel_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  mesh::ChannelOp op;
  op.set_channel_id(bytes_text(target->second));
  op.set_name(std::string(trim_unicode(meta.name)));
  op.set_topic(std::string(trim_unicode(meta.topic)));
  op.set_avatar(std::string(trim_unicode(meta.avatar)));
  op.set_cover(std::string(trim_unicode(cover)));
  co_return co_await channel_call(target->first, "channel.set_meta", std::move(op), timeout);
}

}  // namespace app::social
