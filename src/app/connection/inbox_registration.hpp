// Making a fresh client the application's connection: the identity registered in the
// node's directory, the inbox pump started, the connection stored in the slot, and
// its probe and address watcher started.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace app::connection {

inline constexpr const char* kInboxTakenText = "inbox 已被占用";
inline constexpr std::string_view kRegistrationFailedReason = "registration failed";

// The "person" entity that directory.register sends.
mesh::Entity person_entity(const p2p::NodeId& self_id, std::string_view display_name,
                           const mesh::PersonProfile& profile, mesh::StringMap attributes);

// Registers the client's identity with `profile` and `attributes`.
boost::asio::awaitable<mesh_client::CallResult<void>> directory_register(
    const mesh_client::MeshClient& client, std::string_view display_name, const mesh::PersonProfile& profile,
    mesh::StringMap attributes);

struct Registration {
  std::string display_name;
  std::uint64_t generation = 0;
  bool wait_for_ready = false;   // the pump waits for im_ready
  bool watch_addresses = false;  // an address watcher starts on the endpoint
};

// Answers the own id in lower-case hexadecimal. On failure nothing was stored, no task
// was started and the client's connection is closed (the endpoint is left open).
boost::asio::awaitable<base::Result<std::string>> register_inbox(std::shared_ptr<ConnectionState> state,
                                                                 const AppHandle& app, p2p::Endpoint endpoint,
                                                                 mesh_client::MeshClient client,
                                                                 Registration registration);

// Decides which changes of the endpoint's own address raise the roaming signal: a
// change of the set of direct IP addresses, at most once per `gap`.
class AddressChangeFilter {
 public:
  explicit AddressChangeFilter(std::chrono::milliseconds gap) : gap_(gap) {}
  // The first address is the baseline; later ones answer true when a signal is due.
  bool on_address(const p2p::NodeAddress& address, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds gap_;
  std::optional<std::set<std::string>> baseline_;
  std::optional<std::chrono::steady_clock::time_point> last_signal_;
};

// Watches the endpoint's own address until the endpoint closes.
boost::asio::awaitable<void> address_watcher(p2p::Endpoint endpoint, SignalSender roam,
                                             std::chrono::milliseconds gap);

}  // namespace app::connection
