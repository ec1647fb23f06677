// The application's opener of temporary connections: finds the account's home node and dials it
// under the throw-away identity with the connection's own dialling (mode "nat", no relays, no
// certificate).
//
// Finding the node. When the "registry" argument names a node itself (its JSON node address, tried
// directly first, or its 64-digit public key), that node is dialled. Otherwise the argument is the
// account registry's address (empty: the built-in one), which is asked for the domain's node key;
// the node is then found by its key through the given routes (the built-in relay and discovery
// endpoints where they name none).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "app/connection/open_client.hpp"
#include "app/pairing/temporary_link.hpp"
#include "app/registry/registry_http.hpp"
#include "base/result.hpp"

namespace app::pairing {

using registry::kNoNodeKeyText;

// The node service that the temporary connection dials for a `registry` argument that names a
// node; "注册中心没有返回该域名的节点公钥" for any other.
base::Result<connection::NodeService> temporary_node_service(std::string_view registry);

class MeshLinkOpener : public TemporaryLinkOpener {
 public:
  explicit MeshLinkOpener(boost::asio::any_io_executor blocking, connection::Timings timings = {});
  boost::asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> open(std::string registry,
                                                                            std::string domain,
                                                                            crypto::SecretKey identity,
                                                                            NodeRoutes routes) override;

 private:
  boost::asio::any_io_executor blocking_;
  connection::Timings timings_;
};

}  // namespace app::pairing
