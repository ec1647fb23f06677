// What the media commands reach beyond their arguments: the home node's blob methods over the live
// connection, the application data directory (blob cache and media cache) and the blocking workers
// that do their file work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/state/app_state.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"

namespace app::media {

// The deadline of one blob call (the node is told the same).
inline constexpr std::chrono::milliseconds kBlobCallTimeout{10000};

// The home node's blob methods.
class BlobNode {
 public:
  virtual ~BlobNode() = default;
  // "blob.put": the node's reference to the stored blob.
  virtual boost::asio::awaitable<mesh_client::CallResult<mesh::BlobRef>> put(base::Bytes data,
                                                                             std::string mime) const = 0;
  // "blob.get": the blob as the node answers it.
  virtual boost::asio::awaitable<mesh_client::CallResult<mesh::BlobData>> get(mesh::BlobRef ref) const = 0;
};

// The node of the live connection, or "尚未连接".
using BlobNodeLookup = std::function<boost::asio::awaitable<base::Result<std::shared_ptr<const BlobNode>>>()>;

struct MediaContext {
  BlobNodeLookup node;
  // The application data directory (created when missing), or its error text. Blocking.
  std::function<base::Result<std::filesystem::path>()> data_dir = state::app_data_dir;
  base::Executor blocking;
};

// The blob methods of the connection that `state` holds when asked, each call under `timeout`.
BlobNodeLookup live_blob_node(state::AppState& state, std::chrono::milliseconds timeout = kBlobCallTimeout);

}  // namespace app::media
