#include "mesh_client/mesh_client.hpp"

#include <algorithm>
#include <chrono>

#include "base/lossy_utf8.hpp"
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
  // The exchange holds its connection: a replaced one stays until the reply is in.
  const std::shared_ptr<LinkLeg> leg = client.connection.leg();
  co_return co_await send_gram_on(leg->connection, gram);
}

boost::asio::awaitable<base::Result<mesh::Gram>> send_gram_on(p2p::Connection connection,
                                                              const mesh::Gram& gram) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return base::fail(stream.error().message);
  if (auto w = co_await write_gram(stream->send, gram); !w) co_return base::fail(w.error().display());
  if (auto f = stream->send.finish(); !f) co_return base::fail(f.error().message);
  auto reply = co_await read_gram(stream->recv);
  if (!reply) co_return base::fail(reply.error().display());
  if (reply->has_payload() && reply->payload().type_url() == mesh_client_detail::kErrorReplyType) {
    co_return base::fail(base::lossy_utf8(base::as_bytes(reply->payload().value())));
  }
  co_return std::move(*reply);
}

std::optional<std::string> mesh_error_text(const MeshClient& client) {
  auto reason = client.connection.close_reason();
  if (!reason) return std::nullopt;
  return reason->display();
}

}  // namespace mesh_client
