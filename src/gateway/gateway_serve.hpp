// The gateway on the mesh: its endpoint bound under the model's seed in the configured mode, the
// home node dialled as the application dials it (no device hello: the model speaks as its own
// key), the model registered in the node's directory, and every incoming call answered on a task
// of its own. A lost connection is dialled again after 1 s, the pause doubling up to 30 s while
// dialling or registering fails.
//
// The state file (StateReport) says "serving" once the model is registered, and "dialing" with
// the reason after each failed dial or registration and a lost connection. The connection renews
// itself under the calls it serves (connection_link.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "crypto/secret_key.hpp"
#include "gateway/gateway_infer.hpp"
#include "mesh/records.hpp"
#include "mesh_client/open_client.hpp"
#include "p2p/endpoint.hpp"

namespace gateway {

inline constexpr std::string_view kModelKind = "model.llm";
inline constexpr std::string_view kStateServing = "serving";
inline constexpr std::string_view kStateDialing = "dialing";
using mesh::kInferenceProfileTypeUrl;

struct ServeTimings {
  std::chrono::milliseconds redial_first{1000};
  std::chrono::milliseconds redial_max{30000};
  std::chrono::milliseconds bye{800};
  std::chrono::milliseconds close{2000};
  mesh_client::OpenTimings open{};
  mesh_client::RenewOptions renewal{};
};

// The directory entry of the model: kind "model.llm", the display name, the attributes "model",
// "provider", "metering", "billing" and "price", and its InferenceProfile.
mesh::Entity model_entity(const GatewayConfig& config, const p2p::NodeId& self);

class Gateway {
 public:
  Gateway(std::shared_ptr<InferService> service, crypto::SecretKey seed, ServeTimings timings = {});

  // Runs until cancelled.
  boost::asio::awaitable<void> run();
  // Says bye on the connection in use and closes its endpoint.
  boost::asio::awaitable<void> leave();

 private:
  struct Live {
    p2p::Endpoint endpoint;
    std::shared_ptr<mesh_client::MeshClient> client;
  };

  boost::asio::awaitable<void> pause(std::chrono::milliseconds& delay);

  std::shared_ptr<InferService> service_;
  crypto::SecretKey seed_;
  ServeTimings timings_;
  std::mutex live_lock;  // guards live_
  std::optional<Live> live_;
};

}  // namespace gateway
