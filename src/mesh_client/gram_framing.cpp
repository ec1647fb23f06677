#include "mesh_client/gram_framing.hpp"

#include <utility>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"
#include "mesh/frame_codec.hpp"

namespace mesh_client {

std::string frame_too_large_message(std::uint64_t length) {
  return "gram frame too large: " + std::to_string(length) + " > " + std::to_string(kMaxGramFrame);
}

boost::asio::awaitable<std::expected<void, p2p::TransportError>> write_gram(p2p::SendStream& stream,
                                                                            const mesh::Gram& gram) {
  // The length and the body go to the stream in one write: one trip to the connection's
  // strand instead of two. The stream takes the frame over and sends it from here.
  co_return co_await write_gram_frame(stream, mesh::encode_gram_framed(gram));
}

boost::asio::awaitable<std::expected<void, p2p::TransportError>> write_gram_frame(p2p::SendStream& stream,
                                                                                  base::Bytes frame) {
  if (frame.size() - 4 > kMaxGramFrame)
    co_return std::unexpected(p2p::TransportError{frame_too_large_message(frame.size() - 4)});
  if (auto r = co_await stream.write_all(std::move(frame)); !r)
    co_return std::unexpected(p2p::TransportError{r.error().message});
  co_return std::expected<void, p2p::TransportError>{};
}

boost::asio::awaitable<std::expected<mesh::Gram, p2p::TransportError>> read_gram(p2p::RecvStream& stream) {
  // The length and the body in one read: one trip to the connection's strand when the
  // whole frame is already here.
  auto message = co_await stream.read_prefixed(kMaxGramFrame);
  if (!message) co_return std::unexpected(p2p::TransportError{message.error().message});
  mesh::Gram gram;
  if (auto decoded = gram_of_message(*message, gram); !decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return gram;
}

std::expected<void, p2p::TransportError> gram_of_message(const p2p::PrefixedMessage& message, mesh::Gram& gram) {
  if (message.over_limit) return std::unexpected(p2p::TransportError{frame_too_large_message(message.length)});
  if (auto decoded = mesh::decode_gram_into(message.body, gram); !decoded)
    return std::unexpected(p2p::TransportError{decoded.error().text()});
  return {};
}

void gram_init(mesh::Gram& gram, mesh::GramKind kind, const p2p::NodeId& sender, base::ByteView receiver) {
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(1);
  gram.set_sender(std::string(base::as_text(sender)));
  // An empty receiver is not written either way: setting it would only allocate.
  if (!receiver.empty()) gram.set_receiver(std::string(base::as_text(receiver)));
  gram.set_timestamp_ms(static_cast<std::uint64_t>(base::now_unix_millis()));
}

mesh::Gram gram_new(mesh::GramKind kind, const p2p::NodeId& sender, base::ByteView receiver,
                    std::optional<mesh::Any> payload) {
  mesh::Gram gram;
  gram_init(gram, kind, sender, receiver);
  if (payload) *gram.mutable_payload() = std::move(*payload);
  return gram;
}

mesh::Gram gram_new_text(const p2p::NodeId& sender, const p2p::NodeId& receiver, std::string_view text,
                         std::uint64_t gram_id) {
  mesh::Any payload;
  payload.set_type_url("quorvel.v1/text");
  payload.set_value(std::string(text));
  mesh::Gram gram = gram_new(mesh::GramKind::DirectMessage, sender, receiver, std::move(payload));
  gram.set_gram_id(gram_id);
  const auto digest = crypto::blake3_hash(base::as_bytes(text));
  gram.set_crc(std::string(base::as_text(digest)));
  return gram;
}

}  // namespace mesh_client
