/*
 * Builds an invite from the current connection's relays and the optional group and channel, has
 * the home node complete it, and turns the node's answer into a link. The link carries the record
 * the node returned, not the one assembled here, and is made only after that record has passed
 * verification. Expiry is computed by invite_expiry_ms, which clamps instead of wrapping.
 */
#include "app/social/invite_create.hpp"

#include <limits>

#include "app/connection/text_rules.hpp"
#include "base/encoding.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/rpc_call.hpp"

namespace app::social {

namespace invite_create_detail {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Absent, null or blank: nothing; else the id's 32 bytes or its parse error.
base::Result<std::string> optional_id(const std::optional<std::string>& text) {
  // Blank text counts as absent and gives an empty field without an error; other text must parse
  // as an id.
  if (!text || connection::trim_unicode(*text).empty()) return std::string();
  auto id = connection::parse_entity_id(*text);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::string(base::as_text(*id));
}

}  // namespace invite_create_detail

std::uint64_t invite_expiry_ms(std::uint64_t now_ms, std::uint64_t ttl_secs) {
  using invite_create_detail::kMaxU64;
  if (ttl_secs == 0) return 0;
  // Above 18446744073709551 seconds the multiplication by 1000 would wrap round to a small number,
  // so this test has to come before it.
  if (ttl_secs > kMaxU64 / 1000) return kMaxU64;
  const std::uint64_t span = ttl_secs * 1000;
  // Comparing with the room left above now_ms avoids overflowing the sum itself. With now
  // 1700000000000 and a ttl of 3600 the span is 3600000 and the answer 1700003600000; a ttl of
  // 18446744073709551 passes the test above but exceeds the room left here and gives the maximum.
  return span > kMaxU64 - now_ms ? kMaxU64 : now_ms + span;
}

boost::asio::awaitable<base::Result<std::string>> invite_create(connection::ConnectionState& state,
                                                                std::optional<std::string> group_id,
                                                                std::optional<std::string> channel_id,
                                                                std::uint64_t ttl_secs,
                                                                std::chrono::milliseconds timeout) {
  using namespace invite_create_detail;
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);

  mesh::Invite invite;
  invite.set_federation(kInviteFederation);
  {
    // The lock lives in this block alone: the addresses are copied into the invite and the context
    // is released before the node is called, so others need not wait for the network. Without a
    // context the invite names no relays.
    auto context = co_await state.reconnect_context.lock();
    if (context->has_value()) {
      for (const std::string& url : (*context)->relay_urls) invite.add_relay_urls(url);
      invite.set_pkarr_url((*context)->pkarr_url.value_or(std::string()));
    }
  }
  auto group = optional_id(group_id);
  if (!group) co_return std::unexpected(std::move(group.error()));
  auto channel = optional_id(channel_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  invite.set_group_id(std::move(*group));
  invite.set_channel_id(std::move(*channel));
  const std::uint64_t now = connection::now_ms();
  invite.set_expires_ms(invite_expiry_ms(now, ttl_secs));

  mesh::Any params;
  params.set_type_url("quorvel.v1.Invite");
  const base::Bytes encoded = mesh::encode_invite(invite);
  params.set_value(std::string(base::as_text(encoded)));
  auto outcome = co_await mesh_client::rpc_call_within(*held, "invite.create", std::move(params), timeout);
  if (!outcome) co_return std::unexpected(mesh_client::call_error_text(outcome.error()));
  if (!outcome->ok()) co_return base::fail(outcome->error());
  auto answered = mesh::decode_invite(base::as_bytes(outcome->result().value()));
  if (!answered) co_return base::fail(answered.error().text());
  // A link that the reader would refuse is never handed out.
  if (auto checked = mesh::verify_invite(*answered, connection::now_ms()); !checked) {
    co_return base::fail(std::string(checked.error().display()));
  }
  // The verified record is encoded again for the link, so what the reader decodes comes from the
  // fields that were checked.
  const base::Bytes bytes = mesh::encode_invite(*answered);
  co_return std::string(kInviteLinkPrefix) + base::base64url_encode(bytes);
}

}  // namespace app::social
