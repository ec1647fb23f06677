// Asking a node's directory: "directory.query" for the entities whose kind begins with a prefix,
// over any connected client (the live connection or a temporary one), and the name an identity's
// own person entry goes by there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "mesh/identity_codec.hpp"

namespace mesh_client {
struct MeshClient;
}

namespace app::directory {

inline constexpr const char* kNoQueryPayloadText = "query result has no payload";

// The node's entities whose kind begins with `kind_prefix` (every entity when it is empty), in
// the node's order. Errors: the call's text, the node's refusal, kNoQueryPayloadText, or the
// decoder's text.
boost::asio::awaitable<base::Result<mesh::EntityList>> query_entities(const mesh_client::MeshClient& client,
                                                                      std::string kind_prefix,
                                                                      std::chrono::milliseconds timeout);

// The display name, trimmed, of the person entry that `identity` (32 bytes) registered at the
// node `client` is connected to; empty when it has none, when the node lists no such entry or
// when the query fails.
boost::asio::awaitable<std::string> registered_person_name(const mesh_client::MeshClient& client,
                                                           std::string identity,
                                                           std::chrono::milliseconds timeout);

}  // namespace app::directory
