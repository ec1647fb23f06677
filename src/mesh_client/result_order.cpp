#include "mesh_client/result_order.hpp"

#include <string_view>

#include "base/log.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/stoppable_timer.hpp"

namespace mesh_client {

namespace result_order_detail {

constexpr base::Logger kLog{"quorvel_app_lib::mesh"};

void deliver(PieceOrder& order, const QueueSender<mesh::Gram>& results, mesh::Gram gram, bool ends) {
  results.push(std::move(gram));
  if (ends) order.ended = true;
}

// The held pieces that follow the last one handed on, until the next gap; the held set goes
// once it is empty or the call has ended.
void release_run(PieceOrder& order, const QueueSender<mesh::Gram>& results) {
  auto& held = *order.held;
  while (!order.ended && !held.pieces.empty() && held.pieces.begin()->first == order.next_seq) {
    auto node = held.pieces.extract(held.pieces.begin());
    held.bytes -= node.mapped().bytes;
    ++order.next_seq;
    deliver(order, results, std::move(node.mapped().gram), node.mapped().ends);
  }
  if (order.ended || held.pieces.empty()) order.held.reset();
}

// Passes the gap: what is held goes on in its order, gaps and all, and from now on every piece as
// it comes.
void go_on_as_it_comes(PieceOrder& order, const QueueSender<mesh::Gram>& results, std::string_view why) {
  order.as_it_comes = true;
  if (!order.held) return;
  kLog.warn("a streamed answer goes on past results that never came",
            {{"from_seq", order.next_seq}, {"to_seq", order.held->pieces.begin()->first}, {"why", why}});
  for (auto& [seq, held] : order.held->pieces) {
    if (order.ended) break;
    order.next_seq = seq + 1;
    deliver(order, results, std::move(held.gram), held.ends);
  }
  order.held.reset();
}

}  // namespace result_order_detail

std::chrono::steady_clock::duration held_piece_wait(std::chrono::steady_clock::duration push_read_limit) {
  return 2 * push_read_limit;
}

HeldPieces::~HeldPieces() {
  if (auto timer = bound.lock()) timer->stop();
}

Piece piece_of(const mesh::Gram& gram) {
  if (!gram.has_payload()) return {};
  auto result = mesh::decode_command_result(base::as_bytes(gram.payload().value()));
  if (!result) return {};
  return {result->seq(), result->done()};
}

PieceStep take_piece(PieceOrder& order, const QueueSender<mesh::Gram>& results, mesh::Gram& gram, Piece piece,
                     std::chrono::steady_clock::time_point now) {
  using namespace result_order_detail;
  if (order.ended) return {};
  PieceStep step{.taken = true};
  if (piece.seq == 0) {
    // Unnumbered: as it comes. When it ends the call, what is held goes first, in order.
    if (piece.ends && order.held) {
      for (auto& [seq, held] : order.held->pieces) results.push(std::move(held.gram));
      order.held.reset();
    }
    deliver(order, results, std::move(gram), piece.ends);
  } else if (piece.seq < order.next_seq || (order.held && order.held->pieces.contains(piece.seq))) {
    kLog.debug("dropped a streamed result handed on already", {{"seq", piece.seq}});
  } else if (piece.seq == order.next_seq || order.as_it_comes) {
    // Its turn (the missing piece, when some are held: it goes, and the held ones after it up to
    // the next gap), or any piece once a gap has been passed.
    order.next_seq = piece.seq + 1;
    deliver(order, results, std::move(gram), piece.ends);
    if (order.held) {
      release_run(order, results);
      if (order.held) order.held->gap_since = now;
    }
  } else {
    const std::size_t bytes = gram.ByteSizeLong();
    const std::size_t held_count = order.held ? order.held->pieces.size() : 0;
    const std::size_t held_bytes = order.held ? order.held->bytes : 0;
    const bool room = held_count + 1 <= kMaxHeldPieces && held_bytes + bytes <= kMaxHeldBytes;
    if (!order.held) {
      order.held = std::make_unique<HeldPieces>();
      order.held->gap_since = now;
      step.gap_opened = room;
    }
    order.held->bytes += bytes;
    order.held->pieces.emplace(piece.seq, HeldPiece{std::move(gram), piece.ends, bytes});
    // No room to wait: the gap is passed now, this piece in its place among those held.
    if (!room) go_on_as_it_comes(order, results, "held pieces full");
  }
  if (order.ended) order.held.reset();
  step.ended = order.ended;
  return step;
}

std::optional<std::chrono::steady_clock::duration> go_past_gap(PieceOrder& order,
                                                               const QueueSender<mesh::Gram>& results,
                                                               std::chrono::steady_clock::time_point now,
                                                               std::chrono::steady_clock::duration wait) {
  if (!order.held) return std::nullopt;
  const auto passed = now - order.held->gap_since;
  if (passed < wait) return wait - passed;
  result_order_detail::go_on_as_it_comes(order, results, "waited out");
  return std::nullopt;
}

}  // namespace mesh_client
