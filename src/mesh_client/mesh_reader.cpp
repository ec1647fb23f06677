#include "mesh_client/mesh_reader.hpp"

#include <algorithm>

#include "base/async.hpp"
#include "base/log.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"

namespace mesh_client {

namespace mesh_reader_detail {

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

// True when the frame ends its call's stream of results.
bool ends_stream(const mesh::Gram& gram) {
  if (!gram.has_payload()) return true;
  auto result = mesh::decode_command_result(base::as_bytes(gram.payload().value()));
  return !result || result->done();
}

void route_result(ReaderShares& shares, mesh::Gram gram) {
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
  const bool finished = ends_stream(gram);
  bool delivered = false;
  shares.streaming_calls->visit(ref, [&](WaitingCall& call) {
    if (!from_provider(call)) return;
    call.results.push(gram);
    delivered = true;
  });
  if (delivered) {
    if (finished) shares.streaming_calls->erase(ref);
    return;
  }
  shares.inbox.push(std::move(gram));
}

void route(ReaderShares& shares, mesh::Gram gram) {
  switch (gram.kind()) {
    case mesh::GramKind::RpcRequest:
      route_call(shares, std::move(gram));
      break;
    case mesh::GramKind::RpcResponse:
      route_result(shares, std::move(gram));
      break;
    default:
      shares.inbox.push(std::move(gram));
      break;
  }
}

}  // namespace mesh_reader_detail

boost::asio::awaitable<void> mesh_reader(ReaderShares shares) {
  using namespace mesh_reader_detail;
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
    route(shares, std::move(**frame));
  }
  shares.state->finished = true;
}

}  // namespace mesh_client
