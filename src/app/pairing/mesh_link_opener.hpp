// The application's opener of temporary connections: finds the account's home node and dials it
// under the throw-away identity with the connection's own dialling (mode "nat", no relays, no
// certificate).
//
// Finding the node. The account registry's look-up is not part of this installation yet, so the
// node comes from the "registry" argument itself when that names a node: its JSON node address
// (tried directly first) or its 64-digit public key. Anything else answers the registry's text for
// a domain without a node key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "app/connection/open_client.hpp"
#include "app/pairing/temporary_link.hpp"
#include "base/result.hpp"

namespace app::pairing {

inline constexpr const char* kNoNodeKeyText = "注册中心没有返回该域名的节点公钥";

// The node service that the temporary connection dials for `registry`.
base::Result<connection::NodeService> temporary_node_service(std::string_view registry);

class MeshLinkOpener : public TemporaryLinkOpener {
 public:
  explicit MeshLinkOpener(connection::Timings timings = {});
  boost::asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> open(
      std::string registry, std::string domain, crypto::SecretKey identity) override;

 private:
  connection::Timings timings_;
};

}  // namespace app::pairing
