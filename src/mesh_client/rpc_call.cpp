#include "mesh_client/rpc_call.hpp"

#include <google/protobuf/arena.h>

#include <cstddef>
#include <string>

#include "base/async.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"

namespace mesh_client {

namespace {

// What the frames of one call may put on an arena of the stack: the frame, its payload and their
// texts' handles (the texts themselves are the heap's).
constexpr std::size_t kFrameArenaBytes = 1024;

// The call frame, encoded with its length. The records it is built from live only here.
base::Bytes call_frame(std::string_view method, mesh::Any params, const p2p::NodeId& sender) {
  mesh::Command command;
  command.set_method(std::string(method));
  // A call without parameters (an empty Any) carries no params field at all.
  if (!params.type_url().empty() || !params.value().empty()) command.mutable_params()->Swap(&params);
  command.set_correlation_id(1);
  command.set_timeout_ms(kRpcTimeoutMs);
  alignas(std::max_align_t) char block[kFrameArenaBytes];
  google::protobuf::Arena arena(block, sizeof block);
  auto& frame = *google::protobuf::Arena::CreateMessage<mesh::Gram>(&arena);
  gram_init(frame, mesh::GramKind::RpcRequest, sender, {});
  mesh::Any& payload = *frame.mutable_payload();
  payload.set_type_url(std::string(kCommandTypeUrl));
  mesh::encode_command_to(command, *payload.mutable_value());
  return mesh::encode_gram_framed(frame);
}

// The node's CommandResult out of its reply, or why there is none. Only the result outlives it.
CallResult<mesh::CommandResult> result_of(const p2p::PrefixedMessage& message) {
  alignas(std::max_align_t) char block[kFrameArenaBytes];
  google::protobuf::Arena arena(block, sizeof block);
  auto& reply = *google::protobuf::Arena::CreateMessage<mesh::Gram>(&arena);
  if (auto taken = mesh_client_detail::take_reply(message, reply); !taken)
    return call_failed(std::move(taken.error().message));
  if (!reply.has_payload()) return call_failed("command result has no payload");
  auto result = mesh::decode_command_result(base::as_bytes(reply.payload().value()));
  if (!result) return call_failed(result.error().text());
  return std::move(*result);
}

}  // namespace

boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_call(const MeshClient& client,
                                                                 std::string_view method, mesh::Any params,
                                                                 const p2p::NodeId& sender) {
  auto reply = co_await mesh_client_detail::exchange(client, call_frame(method, std::move(params), sender));
  if (!reply) co_return call_failed(std::move(reply.error().message));
  co_return result_of(*reply);
}

boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_call_within(
    const MeshClient& client, std::string_view method, mesh::Any params,
    std::chrono::steady_clock::duration timeout) {
  auto outcome =
      co_await base::with_timeout(rpc_call(client, method, std::move(params), client.self_id), timeout);
  if (!outcome) co_return std::unexpected(call_error_of(outcome.error()));
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::optional<mesh::CommandResult>> next_result(QueueReceiver<mesh::Gram>& stream) {
  auto frame = co_await stream.next();
  if (!frame || !frame->has_payload()) co_return std::nullopt;
  auto result = mesh::decode_command_result(base::as_bytes(frame->payload().value()));
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace mesh_client
