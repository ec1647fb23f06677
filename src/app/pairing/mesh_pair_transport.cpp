/*
 * Carries pairing messages and text calls over a mesh client, each under a time limit. Both
 * senders build their frames with pair_direct_gram and send them through send_timed, so checksum
 * and time-out handling stay the same on either side. They differ in ownership: the sender shares
 * a live client, while the temporary link owns its client and can give away the inbox.
 */
#include "app/pairing/mesh_pair_transport.hpp"

#include <utility>

#include "base/async.hpp"
#include "crypto/blake3.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/session_rpc.hpp"

namespace app::pairing {

namespace mesh_pair_transport_detail {

// The frame is taken by value so that it lives in this coroutine while send_gram works on it.
// Running out of time is reported as a call error, like a failed send.
boost::asio::awaitable<mesh_client::CallResult<void>> send_timed(
    const mesh_client::MeshClient& client, mesh::Gram gram, std::chrono::steady_clock::duration timeout) {
  auto answer = co_await base::with_timeout(mesh_client::send_gram(client, gram), timeout);
  if (!answer) co_return std::unexpected(mesh_client::call_error_of(answer.error()));
  co_return mesh_client::CallResult<void>{};
}

}  // namespace mesh_pair_transport_detail

mesh::Gram pair_direct_gram(const p2p::NodeId& sender, const crypto::PublicKey& receiver,
                            std::string_view type_url, std::string json) {
  // Must be computed before json is moved into the payload below.
  const auto digest = crypto::blake3_hash(base::as_bytes(json));
  mesh::Any payload;
  payload.set_type_url(std::string(type_url));
  payload.set_value(std::move(json));
  mesh::Gram gram =
      mesh_client::gram_new(mesh::GramKind::DirectMessage, sender, receiver, std::move(payload));
  // Stores the raw digest bytes, not their hex form.
  gram.set_crc(std::string(base::as_text(digest)));
  return gram;
}

MeshPairSender::MeshPairSender(std::shared_ptr<const mesh_client::MeshClient> client,
                               std::chrono::steady_clock::duration timeout)
    : client_(std::move(client)), timeout_(timeout) {}

boost::asio::awaitable<mesh_client::CallResult<void>> MeshPairSender::send_direct(crypto::PublicKey to,
                                                                                  std::string type_url,
                                                                                  std::string json) {
  // The receiver sees the client's self_id as the sender, not its device_id.
  mesh::Gram gram = pair_direct_gram(client_->self_id, to, type_url, std::move(json));
  co_return co_await mesh_pair_transport_detail::send_timed(*client_, std::move(gram), timeout_);
}

MeshTemporaryLink::MeshTemporaryLink(mesh_client::MeshClient client,
                                     std::chrono::steady_clock::duration timeout)
    : client_(std::move(client)), timeout_(timeout) {}

boost::asio::awaitable<mesh_client::CallResult<std::string>> MeshTemporaryLink::call_text(
    std::string method, std::string params) {
  auto answer = co_await base::with_timeout(mesh_client::session_call_raw(client_, method, params), timeout_);
  if (!answer) co_return std::unexpected(mesh_client::call_error_of(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<mesh_client::CallResult<void>> MeshTemporaryLink::send_request(crypto::PublicKey to,
                                                                                      std::string json) {
  mesh::Gram gram = pair_direct_gram(client_.self_id, to, kRequestTypeUrl, std::move(json));
  co_return co_await mesh_pair_transport_detail::send_timed(client_, std::move(gram), timeout_);
}

// Hands the inbox over once; later calls return nothing. The exchange is needed because moving
// from an optional leaves it engaged, so a second caller would get an emptied receiver.
std::optional<mesh_client::QueueReceiver<mesh::Gram>> MeshTemporaryLink::take_inbox() {
  return std::exchange(client_.inbox, std::nullopt);
}

}  // namespace app::pairing
