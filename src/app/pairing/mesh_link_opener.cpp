/*
 * Opens a temporary connection in two steps: decide which node to dial, then dial it. The registry
 * argument is first tried as the name of a node; only when that fails is it used as a registry
 * address and asked for the domain's key. Both ways end in a NodeService for the same dialling
 * call.
 */
#include "app/pairing/mesh_link_opener.hpp"

#include <utility>

#include "app/pairing/mesh_pair_transport.hpp"
#include "app/pairing/pair_text.hpp"
#include "app/registry/account_rules.hpp"
#include "app/registry/registry_http.hpp"
#include "app/state/entity_id.hpp"
#include "base/utf8.hpp"
#include "p2p/node_address.hpp"

namespace app::pairing {

namespace mesh_link_opener_detail {

// The temporary client with the endpoint it runs on; both close when the last holder lets go.
class OpenedLink final : public MeshTemporaryLink {
 public:
  // The two moves take different members of opened, so the base's initialisation, which runs
  // first, leaves the endpoint intact.
  explicit OpenedLink(connection::OpenedClient opened)
      : MeshTemporaryLink(std::move(opened.client)), endpoint_(std::move(opened.endpoint)) {}

 private:
  p2p::Endpoint endpoint_;
};

}  // namespace mesh_link_opener_detail

base::Result<connection::NodeService> temporary_node_service(std::string_view registry) {
  const std::string_view node = base::trim_unicode_space(registry);
  // An empty argument is ruled out first, so it falls through to the registry lookup in open.
  const bool names_node = !node.empty() && (p2p::node_address_from_json(node).has_value() ||
                                            state::parse_entity_id(node).has_value());
  if (!names_node) return base::fail(kNoNodeKeyText, base::ErrorKind::NotFound);
  connection::NodeService service;
  service.mode = "nat";
  service.node = std::string(node);
  return service;
}

MeshLinkOpener::MeshLinkOpener(boost::asio::any_io_executor blocking, connection::Timings timings)
    : blocking_(std::move(blocking)), timings_(timings) {}

boost::asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> MeshLinkOpener::open(
    std::string registry, std::string domain, crypto::SecretKey identity, NodeRoutes routes) {
  auto service = temporary_node_service(registry);
  // Not a failure yet: the error only says that the argument names no node. It is replaced below,
  // so service holds a value whenever the dialling is reached.
  if (!service) {
    auto key =
        co_await registry::registry_lookup_node_pubkey(blocking_, std::move(registry), std::move(domain));
    if (!key) co_return std::unexpected(std::move(key.error()));
    service = registry::selfhost_client_options(routes.relay_urls, routes.pkarr_url, routes.dns_origin);
    service->node = std::move(*key);
  }
  auto opened = co_await connection::open_mesh_client(*service, identity, nullptr, timings_);
  if (!opened) co_return base::fail(std::move(opened.error()));
  co_return std::make_shared<mesh_link_opener_detail::OpenedLink>(std::move(*opened));
}

}  // namespace app::pairing
