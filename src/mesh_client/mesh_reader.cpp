#include "mesh_client/mesh_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/stoppable_timer.hpp"

namespace mesh_client {

namespace mesh_reader_detail {

namespace asio = boost::asio;

constexpr std::uint64_t kStopCode = 0;
constexpr base::Logger kReaderLog{"quorvel_app_lib::mesh"};

void route_call(ReaderShares& shares, mesh::Gram gram) {
  if (!gram.has_payload()) return;
  auto command = mesh::decode_command(base::as_bytes(gram.payload().value()));
  if (!command) return;
  IncomingCall call{std::move(gram), std::move(*command)};
  if (shares.incoming_calls.push(std::move(call)) == PushOutcome::Full) {
    kReaderLog.warn("incoming call dropped: too many wait unanswered");
  }
}

// The bound of a streamed call's gap: past it the held pieces go on without the missing one. One
// task per call and gap episode, none while nothing is held; it owns its timer, which the held set
// stops once the gap fills or the call ends.
asio::awaitable<void> bound_held_pieces(std::weak_ptr<StreamingCalls> calls, std::uint64_t id,
                                        std::shared_ptr<StoppableTimer> timer,
                                        std::chrono::steady_clock::duration wait) {
  std::chrono::steady_clock::duration next = wait;
  for (;;) {
    if (!co_await timer->wait(next)) co_return;
    auto held_calls = calls.lock();
    if (!held_calls) co_return;
    std::optional<std::chrono::steady_clock::duration> again;
    bool ended = false;
    held_calls->visit(id, [&](WaitingCall& call) {
      // A bound of an earlier gap of this call, stopped too late to miss this wake-up.
      if (!call.order.held || call.order.held->bound.lock() != timer) return;
      again = go_past_gap(call.order, call.results, std::chrono::steady_clock::now(), wait);
      ended = call.order.ended;
    });
    if (ended) held_calls->erase(id);
    if (!again) co_return;
    next = *again;
  }
}

void route_result(ReaderShares& shares, mesh::Gram gram, const asio::any_io_executor& executor) {
  if (!gram.has_ref_gram_id()) {
    shares.inbox.push(std::move(gram));
    return;
  }
  const std::uint64_t ref = gram.ref_gram_id();
  // A result counts only when it comes from the peer that was called.
  const auto from_provider = [&gram](const WaitingCall& call) {
    return gram.sender().size() == call.provider.size() &&
           std::equal(call.provider.begin(), call.provider.end(),
                      reinterpret_cast<const std::uint8_t*>(gram.sender().data()));
  };
  if (auto slot = shares.pending_calls->take_if(ref, from_provider)) {
    slot->results.push(std::move(gram));
    return;
  }
  const Piece piece = piece_of(gram);
  PieceStep step;
  std::shared_ptr<StoppableTimer> bound;
  // Under the entry's lock: both readers of a renewal may hand on pieces of one call at once, and
  // the order they go in is decided and kept here.
  shares.streaming_calls->visit(ref, [&](WaitingCall& call) {
    if (!from_provider(call)) return;
    step = take_piece(call.order, call.results, gram, piece, std::chrono::steady_clock::now());
    if (step.gap_opened) {
      bound = std::make_shared<StoppableTimer>(executor);
      call.order.held->bound = bound;
    }
  });
  if (bound) {
    base::spawn_detached(
        bound->strand(), "held pieces bound",
        bound_held_pieces(shares.streaming_calls, ref, bound, held_piece_wait(shares.push_read_limit)));
  }
  if (step.taken) {
    // The last piece went on: the entry goes, outside the lock.
    if (step.ended) shares.streaming_calls->erase(ref);
    return;
  }
  shares.inbox.push(std::move(gram));
}

void route(ReaderShares& shares, mesh::Gram gram, const asio::any_io_executor& executor) {
  switch (gram.kind()) {
    case mesh::GramKind::RpcRequest:
      route_call(shares, std::move(gram));
      break;
    case mesh::GramKind::RpcResponse:
      route_result(shares, std::move(gram), executor);
      break;
    default:
      shares.inbox.push(std::move(gram));
      break;
  }
}

}  // namespace mesh_reader_detail

boost::asio::awaitable<void> mesh_reader(ReaderShares shares) {
  using namespace mesh_reader_detail;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t pushed = 0;
  for (;;) {
    auto stream = co_await shares.connection.accept_uni();
    if (!stream) break;
    pushed_stream_arrived(shares, ++pushed);
    auto frame = co_await base::with_timeout(read_gram(*stream), shares.push_read_limit);
    if (!frame) {
      // A stalled stream: let it go and serve the next one.
      if (frame.error().kind == base::ErrorKind::Timeout) {
        stream->stop(kStopCode);
        mesh_reader_detail::kReaderLog.warn("dropped a pushed stream that stalled");
        continue;
      }
      break;  // cancelled
    }
    if (!*frame) {
      // The connection itself may have gone; then there is nothing to close.
      if (!shares.connection.close_reason()) {
        shares.connection.close(kBadPushCloseCode, std::string(kBadPushCloseReason) + frame->error().text);
        // The close runs on the connection's strand; the inbox ends only once it has, so
        // that whoever sees the end also finds the reason.
        (void)co_await shares.connection.closed();
      }
      break;
    }
    route(shares, std::move(**frame), executor);
  }
  shares.state->finished = true;
}

}  // namespace mesh_client
