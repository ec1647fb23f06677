#include "mesh_client/model_infer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/async.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/rpc_call.hpp"

namespace mesh_client {

namespace model_infer_detail {

mesh::Gram build_frame(const MeshClient& client, std::uint64_t frame_id, const p2p::NodeId& provider,
                       base::Bytes body, std::optional<mesh::Grant> grant, std::uint32_t timeout_ms) {
  mesh::Command command;
  command.set_method("model.infer");
  command.mutable_params()->set_type_url("openai.chat.v1");
  command.mutable_params()->set_value(std::string(base::as_text(body)));
  command.set_correlation_id(frame_id);
  command.set_timeout_ms(timeout_ms);
  if (grant) *command.mutable_grant() = std::move(*grant);
  mesh::Any payload;
  payload.set_type_url(std::string(kCommandTypeUrl));
  const base::Bytes encoded = mesh::encode_command(command);
  payload.set_value(std::string(base::as_text(encoded)));
  mesh::Gram frame = gram_new(mesh::GramKind::RpcRequest, client.self_id, provider, std::move(payload));
  frame.set_gram_id(frame_id);
  return frame;
}

// Removes a one-shot call's entry when its caller goes away before the result came (the
// coroutine was cancelled or destroyed), so that no entry waits for a result nobody reads.
struct PendingEntryGuard {
  std::shared_ptr<PendingCalls> calls;
  std::uint64_t frame_id = 0;
  bool armed = true;
  ~PendingEntryGuard() {
    if (armed) calls->erase(frame_id);
  }
};

}  // namespace model_infer_detail

std::uint32_t infer_timeout_ms(std::chrono::steady_clock::duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, kMax));
}

boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_model_infer(
    MeshClient& client, const p2p::NodeId& provider, base::Bytes body, std::optional<mesh::Grant> grant,
    std::chrono::steady_clock::duration timeout) {
  const std::uint64_t frame_id = client.draw_gram_id();
  const std::uint32_t timeout_ms = infer_timeout_ms(timeout);
  const mesh::Gram frame = model_infer_detail::build_frame(client, frame_id, provider, std::move(body),
                                                           std::move(grant), timeout_ms);

  auto executor = co_await boost::asio::this_coro::executor;
  auto [slot_tx, slot_rx] = make_queue<mesh::Gram>(executor);
  // The call goes out on one connection and holds it until its result is in.
  const std::shared_ptr<LinkLeg> leg = client.connection.leg();
  client.pending_calls->insert(frame_id, WaitingCall{std::move(slot_tx), provider, leg});
  model_infer_detail::PendingEntryGuard guard{client.pending_calls, frame_id};

  auto ack = co_await send_gram_on(leg->connection, frame);
  if (!ack) {
    client.pending_calls->erase(frame_id);
    co_return call_failed(std::move(ack.error().message));
  }
  // The deadline takes the entry out of the map, as the reader does with a result: whichever
  // comes first has it, and a waiting call whose entry the deadline took finds its queue ended.
  // One timer on the caller's executor; no task or strand of its own per call.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer deadline(executor, std::chrono::milliseconds(timeout_ms) + kInferGrace);
  deadline.async_wait([calls = client.pending_calls, frame_id, expired](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto entry = calls->take(frame_id)) expired->store(true);  // before the entry's sender goes
  });
  std::optional<mesh::Gram> delivered;
  try {
    delivered = co_await slot_rx.next();
  } catch (const boost::system::system_error&) {
    co_return std::unexpected(call_error_of(base::cancelled_error()));  // the guard removes the entry
  }
  deadline.cancel();
  guard.armed = false;  // the reader or the deadline took the entry
  if (!delivered) {
    if (expired->load()) co_return std::unexpected(CallError::timeout());
    // A replaced connection that outlived its drain time ends the calls still out on it.
    if (auto reason = leg->connection.close_reason()) co_return call_failed(connection_lost_text(*reason));
    co_return call_failed("call channel closed");
  }
  const mesh::Gram& result_frame = *delivered;
  if (!result_frame.has_payload()) co_return call_failed("command result has no payload");
  auto result = mesh::decode_command_result(base::as_bytes(result_frame.payload().value()));
  if (!result) co_return call_failed(result.error().text());
  co_return std::move(*result);
}

boost::asio::awaitable<CallResult<ResultStream>> rpc_model_infer_stream(
    MeshClient& client, const p2p::NodeId& provider, base::Bytes body, std::optional<mesh::Grant> grant,
    std::chrono::steady_clock::duration timeout) {
  const std::uint64_t frame_id = client.draw_gram_id();
  const mesh::Gram frame = model_infer_detail::build_frame(client, frame_id, provider, std::move(body),
                                                           std::move(grant), infer_timeout_ms(timeout));
  auto executor = co_await boost::asio::this_coro::executor;
  auto [results_tx, results_rx] = make_queue<mesh::Gram>(executor);
  const std::shared_ptr<LinkLeg> leg = client.connection.leg();
  client.streaming_calls->insert(frame_id, WaitingCall{std::move(results_tx), provider, leg});

  auto ack = co_await send_gram_on(leg->connection, frame);
  if (!ack) {
    client.streaming_calls->erase(frame_id);
    co_return call_failed(std::move(ack.error().message));
  }
  co_return ResultStream(std::move(results_rx), client.streaming_calls, frame_id);
}

}  // namespace mesh_client
