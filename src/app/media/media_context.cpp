/*
 * Supplies the blob node that the transfers talk to, bound to whatever connection the application
 * state holds at the moment of the lookup. A lookup yields an error when there is no connection,
 * else a node that shares ownership of the client and puts a deadline on each call.
 */
#include "app/media/media_context.hpp"

#include <utility>

#include "mesh_client/session_rpc.hpp"

namespace app::media {
namespace media_context_detail {

namespace asio = boost::asio;

class MeshBlobNode final : public BlobNode {
 public:
  MeshBlobNode(std::shared_ptr<mesh_client::MeshClient> client, std::chrono::milliseconds timeout)
      : client_(std::move(client)), timeout_(timeout) {}

  asio::awaitable<mesh_client::CallResult<mesh::BlobRef>> put(base::Bytes data,
                                                              std::string mime) const override {
    auto outcome =
        co_await base::with_timeout(mesh_client::rpc_blob_put(*client_, std::move(data), mime), timeout_);
    if (!outcome) co_return std::unexpected(mesh_client::call_error_of(outcome.error()));
    co_return std::move(*outcome);
  }

  asio::awaitable<mesh_client::CallResult<mesh::BlobData>> get(mesh::BlobRef ref) const override {
    // The deadline covers this one call, not a whole transfer: three uncached parts at 10000 ms
    // each may take close to 30 seconds.
    auto outcome = co_await base::with_timeout(mesh_client::rpc_blob_get(*client_, std::move(ref)), timeout_);
    if (!outcome) co_return std::unexpected(mesh_client::call_error_of(outcome.error()));
    co_return std::move(*outcome);
  }

 private:
  // Keeps the client usable while the connection slot is unlocked or cleared.
  std::shared_ptr<mesh_client::MeshClient> client_;
  std::chrono::milliseconds timeout_;
};

asio::awaitable<base::Result<std::shared_ptr<const BlobNode>>> lookup(state::AppState* state,
                                                                      std::chrono::milliseconds timeout) {
  auto client = co_await state::require_connection(*state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return std::make_shared<const MeshBlobNode>(std::move(*client), timeout);
}

}  // namespace media_context_detail

BlobNodeLookup live_blob_node(state::AppState& state, std::chrono::milliseconds timeout) {
  // Nothing is looked up until the function is called. It keeps a bare pointer, so `state` must
  // outlive it and every lookup in progress; lookup gets its arguments by value and does not
  // depend on the lambda.
  return [state = &state, timeout]() { return media_context_detail::lookup(state, timeout); };
}

}  // namespace app::media
