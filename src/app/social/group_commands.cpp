/*
 * Sends group requests to the home node, one call per command, and returns its answer or the first
 * error met on the way. Creating a group makes the id here and listing decodes the node's records
 * into JSON, while the remaining operations share group_op, which differs between them only in the
 * method name and the arguments filled in. The avatar limit and the texts for an oversized avatar
 * and a missing payload come from the channel commands, so changing them there changes them here
 * too.
 */
#include "app/social/group_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "app/social/channel_commands.hpp"
#include "app/social/social_json.hpp"
#include "base/encoding.hpp"
#include "crypto/random.hpp"
#include "mesh/social_codec.hpp"
#include "mesh_client/bounded_call.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::social {

namespace group_commands_detail {

// 32 bytes give the 64 hexadecimal digits that group_create answers.
constexpr std::size_t kGroupIdBytes = 32;

std::string trimmed(const std::optional<std::string>& text) {
  // An absent argument and a blank one both become empty text, so the operation does not tell them
  // apart.
  return text ? std::string(connection::trim_unicode(*text)) : std::string();
}

}  // namespace group_commands_detail

boost::asio::awaitable<base::Result<base::Json>> group_list(connection::ConnectionState& state,
                                                            std::chrono::milliseconds timeout) {
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  auto outcome = co_await mesh_client::rpc_call_within(*held, "group.list", mesh::Any{}, timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  // A successful answer without a payload is an error, not an empty list; a group-less answer has
  // to carry a list record that decodes to no groups.
  if (!outcome->has_result()) co_return base::fail(kNoPayloadText);
  auto list = mesh::decode_group_list(base::as_bytes(outcome->result().value()));
  if (!list) co_return base::fail(list.error().text());
  base::Json out = base::Json::array();
  for (const mesh::Group& group : list->groups()) out.push_back(group_json(group));
  co_return out;
}

boost::asio::awaitable<base::Result<std::string>> group_create(connection::ConnectionState& state,
                                                               std::string name,
                                                               std::chrono::milliseconds timeout) {
  using namespace group_commands_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  // Unlike a channel's id, this one is plain random bytes with no key behind it. The node gets the
  // bytes as they are, the page the same bytes in hexadecimal once the call has succeeded.
  const base::Bytes id = crypto::random_bytes(kGroupIdBytes);
  mesh::GroupOp op;
  op.set_group_id(std::string(base::as_text(id)));
  op.set_name(std::string(connection::trim_unicode(name)));
  auto done = co_await mesh_client::bounded_call(
      mesh_client::rpc_group_op(*held, "group.create", std::move(op)), timeout);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return base::hex_encode(id);
}

// The coroutine keeps only a view of `method`, so the text behind it must live until the operation
// has ended; a string literal does. The arguments are taken by value and need no such care.
boost::asio::awaitable<base::Status> group_op(connection::ConnectionState& state, std::string_view method,
                                              GroupOpArgs args, std::chrono::milliseconds timeout) {
  using namespace group_commands_detail;
  if (args.avatar && args.avatar->size() > kAvatarLimitBytes) co_return base::fail(kAvatarTooLargeText);
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  // The group id is parsed after the connection is obtained, so without a connection that error is
  // answered even for a malformed id.
  auto group = connection::parse_entity_id(args.group_id);
  if (!group) co_return std::unexpected(std::move(group.error()));
  mesh::GroupOp op;
  op.set_group_id(std::string(base::as_text(*group)));
  // Only a target that was given is parsed. One that is present but malformed ends the operation
  // before anything is sent; an absent one leaves the member field unset.
  if (args.target) {
    auto target = connection::parse_entity_id(*args.target);
    if (!target) co_return std::unexpected(std::move(target.error()));
    op.set_member(std::string(base::as_text(*target)));
  }
  op.set_name(trimmed(args.name));
  op.set_topic(trimmed(args.topic));
  op.set_avatar(trimmed(args.avatar));
  co_return co_await mesh_client::bounded_call(mesh_client::rpc_group_op(*held, method, std::move(op)),
                                               timeout);
}

}  // namespace app::social
