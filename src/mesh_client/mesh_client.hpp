// The handle of one connection to a mesh node, and the request/reply exchange on it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mesh/records.hpp"
#include "mesh_client/async_queue.hpp"
#include "mesh_client/connection_link.hpp"
#include "mesh_client/result_order.hpp"
#include "mesh_client/sent_to_self.hpp"
#include "mesh_client/sharded_map.hpp"
#include "p2p/connection.hpp"
#include "p2p/node_id.hpp"

namespace mesh_client {

// A call frame that the node or a peer made on this client, with its decoded command.
struct IncomingCall {
  mesh::Gram gram;
  mesh::Command command;
};

// A call that waits for results pushed by the peer it called: only frames from that peer are its.
struct WaitingCall {
  QueueSender<mesh::Gram> results;
  p2p::NodeId provider{};
  // The connection the call went out on, held until the call ends.
  std::shared_ptr<LinkLeg> leg{};
  // A streamed call's results, put in their order (result_order.hpp).
  PieceOrder order{};
};

// Each waiting one-shot call receives exactly one frame through its slot.
using PendingCalls = ShardedMap<WaitingCall>;
using StreamingCalls = ShardedMap<WaitingCall>;

// The results of a call that answers with several frames, in their order; read with next_result.
// Dropping it ends the call's entry (results that come later fall to the inbox), so that a call
// whose consumer went away keeps nothing, its connection least of all.
class ResultStream : public QueueReceiver<mesh::Gram> {
 public:
  ResultStream(QueueReceiver<mesh::Gram> results, std::weak_ptr<StreamingCalls> calls, std::uint64_t id)
      : QueueReceiver<mesh::Gram>(std::move(results)), calls_(std::move(calls)), id_(id) {}
  ResultStream(ResultStream&&) noexcept = default;
  ResultStream& operator=(ResultStream&& other) noexcept;
  ~ResultStream() { end_call(); }

 private:
  void end_call();

  std::weak_ptr<StreamingCalls> calls_;
  std::uint64_t id_ = 0;
};

// What outlives the client's handle while its reader runs.
struct ReaderState {
  std::atomic<bool> finished{false};
};

struct MeshClient {
  // The connection to the node: one at a time, renewed under the client's users (connection_link.hpp).
  ConnectionLink connection;
  // The sender of this client's frames: the device key, or the identity key once the
  // node has accepted the device certificate.
  p2p::NodeId self_id{};
  // The endpoint's own node id; never changes.
  p2p::NodeId device_id{};
  std::shared_ptr<std::atomic<std::uint64_t>> next_gram_id;
  std::shared_ptr<PendingCalls> pending_calls;
  std::shared_ptr<StreamingCalls> streaming_calls;
  // Taken out once by whoever pumps the inbox.
  std::optional<QueueReceiver<mesh::Gram>> inbox;
  QueueReceiver<IncomingCall> incoming_calls;
  // Dropping it does not stop the reader.
  std::shared_ptr<const ReaderState> reader;
  // The messages this client sent to its own id, to know their copies that come back.
  std::shared_ptr<SentToSelf> sent_to_self = std::make_shared<SentToSelf>();

  // Takes the next frame id (fetch-and-add).
  std::uint64_t draw_gram_id() { return next_gram_id->fetch_add(1); }
};

// The first gram id of a fresh client: the wall clock in microseconds since the Unix epoch, and
// above every first id this process gave before. Receipts, and the copies the page keeps of its
// sends, are matched by gram id alone, so an id must not come again after a restart: a client that
// started earlier took its ids one by one from an earlier reading of the clock, far fewer than one
// per microsecond it ran. (Stays below 2^53, so the page's numbers hold it exactly.)
std::uint64_t first_gram_id();

std::uint64_t peek_next_gram_id(const MeshClient& client);
void swap_next_gram_id(MeshClient& client, std::uint64_t value);

// Opens a stream, writes `gram`, ends the sending half and reads exactly one reply. An
// error reply ("quorvel.v1/error") becomes its text. The connection stays open
// whatever happens.
boost::asio::awaitable<base::Result<mesh::Gram>> send_gram(const MeshClient& client, const mesh::Gram& gram);
// The same on one connection of the client.
boost::asio::awaitable<base::Result<mesh::Gram>> send_gram_on(p2p::Connection connection,
                                                              const mesh::Gram& gram);

namespace mesh_client_detail {
// send_gram's exchange up to the reply's bytes, for a frame already encoded with its length, and
// with its failures.
boost::asio::awaitable<base::Result<p2p::PrefixedMessage>> exchange(const MeshClient& client, base::Bytes frame);
boost::asio::awaitable<base::Result<p2p::PrefixedMessage>> exchange_on(p2p::Connection connection,
                                                                       base::Bytes frame);
// The reply's frame into `reply` (which may belong to an arena), with send_gram's failures: an
// undecodable frame, an error reply.
base::Status take_reply(const p2p::PrefixedMessage& message, mesh::Gram& reply);
}  // namespace mesh_client_detail

// The display text of why the connection closed; nothing while it is open.
std::optional<std::string> mesh_error_text(const MeshClient& client);

}  // namespace mesh_client
