/*
 * Asks the home node for a channel's log and for the presence of a list of ids. A backfill fetches
 * one page through channel_log_page, answers its messages as JSON and records in the shared
 * channel_posts which of them are the user's own and how far the channel has been read. A presence
 * query sends and receives JSON text instead of an encoded record, and treats an unusable answer
 * as an empty one.
 */
#include "app/social/node_queries.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/connection/text_rules.hpp"
#include "app/social/channel_commands.hpp"
#include "app/social/social_json.hpp"
#include "app/social/social_sends.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"
#include "mesh/social_codec.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::social {

namespace node_queries_detail {

// The type URL names the form of the value: an encoded record for the backfill, "text/plain" for
// the JSON of the presence query.
mesh::Any any_of(std::string_view type_url, std::string value) {
  mesh::Any any;
  any.set_type_url(std::string(type_url));
  any.set_value(std::move(value));
  return any;
}

// An object whose values are all texts, else {}.
base::Json presence_answer(const mesh::CommandResult& result) {
  const std::string text =
      result.has_result() ? base::lossy_utf8(base::as_bytes(result.result().value())) : std::string();
  auto parsed = base::parse_json_text(text, &base::decode_json_value);
  // A missing payload becomes empty text, which does not parse, so it ends here as an empty
  // object, as do broken JSON and an array.
  if (!parsed || !parsed->is_object()) return base::Json::object();
  for (const auto& [key, value] : parsed->items()) {
    // One value that is not text discards the whole answer: {"a":"x","b":1} gives {}, not
    // {"a":"x"}.
    if (!value.is_string()) return base::Json::object();
  }
  return std::move(*parsed);
}

}  // namespace node_queries_detail

// The client and the channel id are taken by reference and used across the wait, so the caller
// must keep both alive until the page has arrived, as channel_backfill does with its own locals.
boost::asio::awaitable<base::Result<mesh::ChannelLog>> channel_log_page(const mesh_client::MeshClient& client,
                                                                        const p2p::NodeId& channel,
                                                                        std::uint64_t since_seq,
                                                                        std::chrono::milliseconds timeout) {
  using namespace node_queries_detail;
  mesh::ChannelBackfillReq req;
  req.set_channel_id(std::string(base::as_text(channel)));
  req.set_since_seq(since_seq);
  const base::Bytes encoded = mesh::encode_channel_backfill_req(req);
  auto outcome = co_await mesh_client::rpc_call_within(
      client, "channel.backfill",
      any_of("quorvel.v1.ChannelBackfillReq", std::string(base::as_text(encoded))), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  if (!outcome->has_result()) co_return base::fail(kNoPayloadText);
  auto log = mesh::decode_channel_log(base::as_bytes(outcome->result().value()));
  if (!log) co_return base::fail(log.error().text());
  co_return std::move(*log);
}

boost::asio::awaitable<base::Result<base::Json>> channel_backfill(connection::ConnectionState& state,
                                                                  std::string channel_id,
                                                                  std::uint64_t since_seq,
                                                                  std::chrono::milliseconds timeout) {
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  auto id = connection::parse_entity_id(channel_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto log = co_await channel_log_page(*held, *id, since_seq, timeout);
  // A failed page leaves here before channel_posts is touched, so neither posts nor progress are
  // noted for it.
  if (!log) co_return std::unexpected(std::move(log.error()));
  base::Json out = base::Json::array();
  // Starting from since_seq keeps an empty page from noting anything lower than what was asked
  // for. With since_seq 40 and messages 41, 43 and 42 the loop ends at 43, whatever their order.
  std::uint64_t newest = since_seq;
  for (const mesh::ChannelMsg& msg : log->msgs()) {
    out.push_back(channel_msg_json(msg));
    newest = std::max(newest, msg.seq());
    // Both sides are raw id bytes, so a post is the user's own when its sender equals the id of
    // the connected client.
    if (msg.sender() == std::string(base::as_text(held->self_id)))
      state.channel_posts->note_own(*id, msg.seq(), msg.body(), static_cast<std::int64_t>(msg.ts()));
  }
  // Noted once, after the loop, with the highest number of the page.
  state.channel_posts->note_seq(*id, newest);
  co_return out;
}

boost::asio::awaitable<base::Result<base::Json>> presence_query(connection::ConnectionState& state,
                                                                std::vector<std::string> ids,
                                                                std::chrono::milliseconds timeout) {
  using namespace node_queries_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  // The ids are parsed into keys and written out again for the request, so the node is not sent
  // the page's own spelling of them.
  const std::vector<p2p::NodeId> keys = collect_entity_ids(ids);
  base::Json list = base::Json::array();
  hex_id_list(keys, list);
  base::Json params = base::Json::object();
  params["ids"] = std::move(list);
  auto outcome = co_await mesh_client::rpc_call_within(*held, "presence.query",
                                                       any_of("text/plain", params.dump()), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  // A failed call and a node's refusal are errors, but an answer in the wrong shape is not: the
  // page then gets an empty object.
  co_return presence_answer(*outcome);
}

}  // namespace app::social
