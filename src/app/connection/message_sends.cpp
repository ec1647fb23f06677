/*
 * Builds outgoing frames and passes them to mesh_client::send_gram. Text, group and media sends
 * share build_message_gram for the header and send_for_ref for the reply, which is reduced to the
 * id the node refers to. Direct sends build the same way but hand back the whole reply, and
 * receipts fill in their own frame without a payload. Frames that go through send_for_ref to the
 * client's own id are also noted in `sent_to_self`.
 */
#include "app/connection/message_sends.hpp"

#include "app/connection/text_rules.hpp"
#include "crypto/blake3.hpp"

namespace app::connection {

namespace message_sends_detail {

std::string as_string(base::ByteView bytes) { return std::string(base::as_text(bytes)); }

boost::asio::awaitable<base::Result<std::uint64_t>> send_for_ref(mesh_client::MeshClient& client,
                                                                 mesh::Gram gram) {
  // Recorded before it goes out: the node may push the copy back before it answers.
  if (gram.receiver() == as_string(client.self_id)) client.sent_to_self->record(gram);
  auto reply = co_await mesh_client::send_gram(client, gram);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An absent field and a reference of 0 look the same to the caller, so 0 cannot be taken as an
  // id.
  co_return reply->has_ref_gram_id() ? reply->ref_gram_id() : 0;
}

}  // namespace message_sends_detail

// Each call draws a new gram id and stamps the current time, so building the same message twice
// gives two distinct frames. To repeat a send, keep the frame and pass it to send_built_gram.
mesh::Gram build_message_gram(mesh_client::MeshClient& client, mesh::GramKind kind, const p2p::NodeId& to,
                              std::string_view type_url, base::ByteView value) {
  using message_sends_detail::as_string;
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(client.draw_gram_id());
  gram.set_sender(as_string(client.self_id));
  gram.set_receiver(as_string(to));
  gram.set_timestamp_ms(now_ms());
  gram.mutable_payload()->set_type_url(std::string(type_url));
  gram.mutable_payload()->set_value(as_string(value));
  // The hash covers the payload value alone. Type URL, ids and timestamp are outside it.
  gram.set_crc(as_string(crypto::blake3_hash(value)));
  return gram;
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_built_gram(mesh_client::MeshClient& client,
                                                                    mesh::Gram gram) {
  co_return co_await message_sends_detail::send_for_ref(client, std::move(gram));
}

// The body first runs when the awaitable is awaited, not at the call, so the text and id behind
// the parameters must live until then. The same holds for the group, media and direct sends.
boost::asio::awaitable<base::Result<std::uint64_t>> send_text_gram(mesh_client::MeshClient& client,
                                                                   const p2p::NodeId& to,
                                                                   std::string_view text) {
  mesh::Gram gram =
      build_message_gram(client, mesh::GramKind::DirectMessage, to, kTextTypeUrl, base::as_bytes(text));
  co_return co_await message_sends_detail::send_for_ref(client, std::move(gram));
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_group_gram(mesh_client::MeshClient& client,
                                                                    const p2p::NodeId& group,
                                                                    std::string_view text) {
  mesh::Gram gram =
      build_message_gram(client, mesh::GramKind::GroupMessage, group, kTextTypeUrl, base::as_bytes(text));
  co_return co_await message_sends_detail::send_for_ref(client, std::move(gram));
}

boost::asio::awaitable<base::Result<std::uint64_t>> send_media_gram(mesh_client::MeshClient& client,
                                                                    const p2p::NodeId& to,
                                                                    base::ByteView message, bool is_group) {
  // The message bytes are already encoded and go out unchanged; `is_group` affects only the frame
  // kind, and `to` is then the group's id.
  const mesh::GramKind kind = is_group ? mesh::GramKind::GroupMessage : mesh::GramKind::DirectMessage;
  mesh::Gram gram = build_message_gram(client, kind, to, kChatTypeUrl, message);
  co_return co_await message_sends_detail::send_for_ref(client, std::move(gram));
}

boost::asio::awaitable<base::Result<mesh::Gram>> send_direct_gram(mesh_client::MeshClient& client,
                                                                  std::string_view type_url,
                                                                  base::ByteView payload,
                                                                  const p2p::NodeId& to) {
  mesh::Gram gram = build_message_gram(client, mesh::GramKind::DirectMessage, to, type_url, payload);
  // Bypasses send_for_ref, so a frame addressed to the own id is not recorded in `sent_to_self`.
  co_return co_await mesh_client::send_gram(client, gram);
}

// Client and frame are taken by value, so the coroutine keeps both alive until the send is over.
boost::asio::awaitable<bool> send_receipt_gram(std::shared_ptr<mesh_client::MeshClient> client,
                                               mesh::Gram received) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(mesh::GramKind::Receipt);
  gram.set_gram_id(client->draw_gram_id());
  // The receipt has an id of its own and points back through the reference: for a frame with id 7
  // from A, it goes to A with reference 7.
  gram.set_ref_gram_id(received.gram_id());
  gram.set_sender(message_sends_detail::as_string(client->self_id));
  gram.set_receiver(received.sender());
  gram.set_timestamp_ms(now_ms());
  co_return (co_await mesh_client::send_gram(*client, gram)).has_value();
}

}  // namespace app::connection
