// The receiving side of a client: accepts each stream that the node opens, reads one
// frame from it and routes it to a waiting call, the incoming calls or the inbox.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "mesh_client/mesh_client.hpp"

namespace mesh_client {

// How long one node-opened stream may take to deliver its frame: a stalled stream is
// dropped so that it cannot hold back every later push.
inline constexpr std::chrono::milliseconds kPushReadLimit = std::chrono::seconds(10);
// Calls queued for a consumer that never comes are bounded; the newest are dropped.
inline constexpr std::size_t kIncomingCallCapacity = 1024;
// Application close code and reason when the node pushes a frame that cannot be read.
inline constexpr std::uint64_t kBadPushCloseCode = 1;
inline constexpr std::string_view kBadPushCloseReason = "bad frame from node: ";

struct ReaderOptions {
  std::chrono::steady_clock::duration push_read_limit = kPushReadLimit;
  std::size_t incoming_call_capacity = kIncomingCallCapacity;
};

struct ReaderShares {
  p2p::Connection connection;
  std::shared_ptr<PendingCalls> pending_calls;
  std::shared_ptr<StreamingCalls> streaming_calls;
  QueueSender<mesh::Gram> inbox;
  QueueSender<IncomingCall> incoming_calls;
  std::shared_ptr<ReaderState> state;
  std::chrono::steady_clock::duration push_read_limit = kPushReadLimit;
  // The client's connections, told of each stream the node pushes (they renew past a number of
  // them), and which of them this reader serves.
  std::shared_ptr<LinkState> link;
  std::uint64_t leg_number = 1;
};

// Counts one more stream pushed on the connection of `shares` (`count` so far); past the
// client's bound, a renewal starts.
void pushed_stream_arrived(const ReaderShares& shares, std::size_t count);

// Runs until accepting a stream fails. A frame that cannot be read (oversized,
// undecodable, cut short) closes the connection with kBadPushCloseCode and a reason,
// so that the connection's watchers see it die, and ends the task.
boost::asio::awaitable<void> mesh_reader(ReaderShares shares);

}  // namespace mesh_client
