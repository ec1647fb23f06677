// The model inference call ("model.infer"): the node acknowledges the call frame on
// its stream, and the provider's results come later as pushed frames that name the
// call's frame id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"

namespace mesh_client {

// The one-shot call waits this much longer than it asks the provider to take.
inline constexpr std::chrono::seconds kInferGrace{5};

// timeout_ms for a time-out: whole milliseconds, at most 4294967295.
std::uint32_t infer_timeout_ms(std::chrono::steady_clock::duration timeout);

// Waits for the single result up to the time-out plus kInferGrace.
boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_model_infer(
    MeshClient& client, const p2p::NodeId& provider, base::Bytes body, std::optional<mesh::Grant> grant,
    std::chrono::steady_clock::duration timeout);

// The results as a stream, in their order (result_order.hpp), that ends after the one marked done;
// no deadline of its own. Dropping the stream ends the call's entry.
boost::asio::awaitable<CallResult<ResultStream>> rpc_model_infer_stream(
    MeshClient& client, const p2p::NodeId& provider, base::Bytes body, std::optional<mesh::Grant> grant,
    std::chrono::steady_clock::duration timeout);

}  // namespace mesh_client
