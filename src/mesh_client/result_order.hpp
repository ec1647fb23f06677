// The order in which a streamed call's results (its pieces) go to the call's consumer. The node
// pushes each piece on a stream of its own; on one connection the reader takes them one at a time
// and in order, but while the client moves to a renewed connection two readers hand pieces of one
// call on side by side. So the pieces go on in their `seq` order (the provider numbers a call's
// results 1, 2, 3, …, its last and its failures too): a piece that comes early is held until the
// one before it has gone, the last one (`done`) until every earlier one has. A piece can also be
// lost for good (its reader gives up a stream that stalls), so a gap that does not fill within a
// bound is passed over, and what is held for it is bounded in count and bytes: a piece that
// would take more passes the gap at once. Once a gap has been passed the rest of the call goes on
// as it comes, holding nothing: one lost piece costs the answer its order, not one wait per gap.
// A result without a number (`seq` 0) goes on as it comes; one that was handed on already, or
// passed over, is dropped.
//
// Every function here runs under the lock of the call's entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "mesh/records.hpp"
#include "mesh_client/async_queue.hpp"

namespace mesh_client {

class StoppableTimer;

// The wait for a missing piece, from the reader's limit on one pushed stream. When a piece
// arrives, one that the node pushed before it is either being read (within one limit it has come,
// or its reader has given it up: lost), or waits behind the stream its connection's reader is on,
// which itself comes or is given up within one limit. Two limits are enough for a piece that is
// still coming; past them the answer goes on without it.
std::chrono::steady_clock::duration held_piece_wait(std::chrono::steady_clock::duration push_read_limit);

// The most one call holds while it waits for a missing piece: pieces, and bytes of their frames.
// Across a renewal the pieces that overtake a slow one are few; a provider that skips a number
// must not make the client keep its whole answer.
inline constexpr std::size_t kMaxHeldPieces = 256;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{4} << 20;

struct HeldPiece {
  mesh::Gram gram;
  bool ends = false;
  std::size_t bytes = 0;  // the frame's encoded size
};

// Pieces that came before their turn; exists only while one is held.
struct HeldPieces {
  HeldPieces() = default;
  HeldPieces(const HeldPieces&) = delete;
  HeldPieces& operator=(const HeldPieces&) = delete;
  ~HeldPieces();  // stops the bound

  std::map<std::uint32_t, HeldPiece> pieces;
  std::size_t bytes = 0;  // of the held frames, at most kMaxHeldBytes
  // Since when the missing piece before the first held one has been waited for.
  std::chrono::steady_clock::time_point gap_since;
  // The bound's timer; the task that waits on it owns it.
  std::weak_ptr<StoppableTimer> bound;
};

struct PieceOrder {
  // The number of the piece the consumer takes next.
  std::uint32_t next_seq = 1;
  // The last piece went on: nothing more is the call's.
  bool ended = false;
  // A gap was passed: every later piece goes on as it comes (one numbered below `next_seq` is
  // dropped as before), and nothing is held again.
  bool as_it_comes = false;
  std::unique_ptr<HeldPieces> held;
};

// What the reader learns of a result frame: its number, and whether it ends its call (it is
// marked done, or it cannot be read as a result at all).
struct Piece {
  std::uint32_t seq = 0;
  bool ends = true;
};
Piece piece_of(const mesh::Gram& gram);

struct PieceStep {
  // False when the call has ended already: the frame is not the call's.
  bool taken = false;
  // The call's last piece went on: its entry goes.
  bool ended = false;
  // A gap opened: the caller starts its bound and keeps its timer in `held->bound`.
  bool gap_opened = false;
};

// Hands `gram` (moved from when taken) on to `results` in its turn, and whatever held pieces follow.
PieceStep take_piece(PieceOrder& order, const QueueSender<mesh::Gram>& results, mesh::Gram& gram, Piece piece,
                     std::chrono::steady_clock::time_point now);

// The bound of the gap waited for: past `wait` since it opened, the held pieces go on in their
// order and the rest of the call as it comes. Answers how long to wait still, nothing once no
// piece is held any more.
std::optional<std::chrono::steady_clock::duration> go_past_gap(PieceOrder& order,
                                                               const QueueSender<mesh::Gram>& results,
                                                               std::chrono::steady_clock::time_point now,
                                                               std::chrono::steady_clock::duration wait);

}  // namespace mesh_client
