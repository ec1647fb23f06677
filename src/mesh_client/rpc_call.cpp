#include "mesh_client/rpc_call.hpp"

#include "base/async.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"

namespace mesh_client {

boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_call(const MeshClient& client,
                                                                 std::string_view method, mesh::Any params,
                                                                 const p2p::NodeId& sender) {
  mesh::Command command;
  command.set_method(std::string(method));
  // A call without parameters (an empty Any) carries no params field at all.
  if (!params.type_url().empty() || !params.value().empty()) *command.mutable_params() = std::move(params);
  command.set_correlation_id(1);
  command.set_timeout_ms(kRpcTimeoutMs);
  mesh::Any payload;
  payload.set_type_url(std::string(kCommandTypeUrl));
  const base::Bytes encoded = mesh::encode_command(command);
  payload.set_value(std::string(base::as_text(encoded)));
  const mesh::Gram frame = gram_new(mesh::GramKind::RpcRequest, sender, {}, std::move(payload));

  auto reply = co_await send_gram(client, frame);
  if (!reply) co_return call_failed(std::move(reply.error().message));
  if (!reply->has_payload()) co_return call_failed("command result has no payload");
  auto result = mesh::decode_command_result(base::as_bytes(reply->payload().value()));
  if (!result) co_return call_failed(result.error().text());
  co_return std::move(*result);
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
