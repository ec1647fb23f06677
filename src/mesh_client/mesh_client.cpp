#include "mesh_client/mesh_client.hpp"

#include <algorithm>
#include <chrono>

#include "base/lossy_utf8.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"

namespace mesh_client {

namespace mesh_client_detail {
constexpr std::string_view kErrorReplyType = "quorvel.v1/error";
}

ResultStream& ResultStream::operator=(ResultStream&& other) noexcept {
  if (this != &other) {
    end_call();
    QueueReceiver<mesh::Gram>::operator=(std::move(other));
    calls_ = std::move(other.calls_);
    id_ = other.id_;
  }
  return *this;
}

void ResultStream::end_call() {
  if (auto calls = calls_.lock()) calls->erase(id_);
  calls_.reset();
}

std::uint64_t first_gram_id() {
  static std::atomic<std::uint64_t> last_first{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  std::uint64_t wanted = micros > 0 ? static_cast<std::uint64_t>(micros) : 1;
  std::uint64_t seen = last_first.load();
  for (;;) {
    const std::uint64_t next = std::max(wanted, seen + 1);
    if (last_first.compare_exchange_weak(seen, next)) return next;
  }
}

std::uint64_t peek_next_gram_id(const MeshClient& client) { return client.next_gram_id->load(); }

void swap_next_gram_id(MeshClient& client, std::uint64_t value) { client.next_gram_id->exchange(value); }

boost::asio::awaitable<base::Result<mesh::Gram>> send_gram(const MeshClient& client, const mesh::Gram& gram) {
  auto message = co_await mesh_client_detail::exchange(client, mesh::encode_gram_framed(gram));
  if (!message) co_return std::unexpected(std::move(message.error()));
  mesh::Gram reply;
  if (auto taken = mesh_client_detail::take_reply(*message, reply); !taken)
    co_return std::unexpected(std::move(taken.error()));
  co_return reply;
}

boost::asio::awaitable<base::Result<mesh::Gram>> send_gram_on(p2p::Connection connection,
                                                              const mesh::Gram& gram) {
  auto message = co_await mesh_client_detail::exchange_on(std::move(connection), mesh::encode_gram_framed(gram));
  if (!message) co_return std::unexpected(std::move(message.error()));
  mesh::Gram reply;
  if (auto taken = mesh_client_detail::take_reply(*message, reply); !taken)
    co_return std::unexpected(std::move(taken.error()));
  co_return reply;
}

namespace mesh_client_detail {

boost::asio::awaitable<base::Result<p2p::PrefixedMessage>> exchange(const MeshClient& client, base::Bytes frame) {
  // The exchange holds its connection: a replaced one stays until the reply is in.
  const std::shared_ptr<LinkLeg> leg = client.connection.leg();
  co_return co_await exchange_on(leg->connection, std::move(frame));
}

boost::asio::awaitable<base::Result<p2p::PrefixedMessage>> exchange_on(p2p::Connection connection,
                                                                       base::Bytes frame) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return base::fail(stream.error().message);
  if (auto w = co_await write_gram_frame(stream->send, std::move(frame)); !w)
    co_return base::fail(w.error().display());
  if (auto f = stream->send.finish(); !f) co_return base::fail(f.error().message);
  auto message = co_await stream->recv.read_prefixed(kMaxGramFrame);
  if (!message) co_return base::fail(p2p::TransportError{message.error().message}.display());
  co_return std::move(*message);
}

base::Status take_reply(const p2p::PrefixedMessage& message, mesh::Gram& reply) {
  if (auto decoded = gram_of_message(message, reply); !decoded) return base::fail(decoded.error().display());
  if (reply.has_payload() && reply.payload().type_url() == kErrorReplyType) {
    return base::fail(base::lossy_utf8(base::as_bytes(reply.payload().value())));
  }
  return {};
}

}  // namespace mesh_client_detail

std::optional<std::string> mesh_error_text(const MeshClient& client) {
  auto reason = client.connection.close_reason();
  if (!reason) return std::nullopt;
  return reason->display();
}

}  // namespace mesh_client
