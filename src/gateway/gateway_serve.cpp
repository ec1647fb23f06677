/*
 * Keeps the gateway registered at its home node and hands incoming calls to answer_call. One pass
 * of the loop in run() dials, publishes the connection in live_, registers the model entity,
 * reports that it serves and takes calls until their queue ends; then it shuts the connection
 * down, waits and dials again. leave() takes the connection out of live_ to say goodbye, so live_
 * is what the two share, under live_lock. Registration uses the same code on the first connection
 * and on each renewed one.
 */
#include "gateway/gateway_serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/stored_file.hpp"
#include "gateway/gateway_log.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh_client/link_control.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/text_rules.hpp"
#include "p2p/node_address.hpp"

namespace gateway {

namespace gateway_serve_detail {

namespace asio = boost::asio;

inline constexpr std::string_view kRegistrationFailedReason = "registration failed";

// A blob reference cannot be resolved by peers: the data URI copied beside the configuration
// stands in for it.
std::string avatar_of(const GatewayConfig& config) {
  if (!config.avatar_file) return config.avatar_url;
  auto text = base::read_stored_file(*config.avatar_file, kAvatarFileLimit);
  // A read error and an absent file both fall back to the configured URL, so an unreadable avatar
  // does not stop the registration.
  if (!text || !*text) return config.avatar_url;
  return std::move(**text);
}

// Folds two kinds of failure into one result: the call itself failing, and a node that answers
// with ok false. The entity is built on each call, so a renewal reads the avatar file again and
// carries a new update time.
asio::awaitable<mesh_client::CallResult<void>> register_model(const mesh_client::MeshClient& client,
                                                              const GatewayConfig& config) {
  const mesh::Entity entity = model_entity(config, client.self_id);
  mesh::Any params;
  params.set_type_url("quorvel.v1.Entity");
  const base::Bytes encoded = mesh::encode_entity(entity);
  params.set_value(std::string(base::as_text(encoded)));
  auto answer =
      co_await mesh_client::rpc_call(client, "directory.register", std::move(params), client.self_id);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->ok()) co_return mesh_client::call_failed(answer->error());
  co_return mesh_client::CallResult<void>{};
}

// Registers on the renewed connection, turning a call error into the plain status a renewal
// expects.
asio::awaitable<base::Status> renewal_sign_in(std::shared_ptr<InferService> service,
                                              mesh_client::MeshClient& fresh) {
  auto registered = co_await register_model(fresh, service->config);
  if (!registered)
    co_return base::fail("directory.register failed: " + mesh_client::fmt_call_error(registered.error()));
  co_return base::Status{};
}

mesh_client::Renewal renewal(p2p::Endpoint endpoint, p2p::NodeId node,
                             std::shared_ptr<InferService> service) {
  mesh_client::Renewal out;
  // Both callbacks own what they capture, because they are kept by the client and run later, after
  // renewal() has returned.
  out.dial = [endpoint = std::move(endpoint), node] { return mesh_client::dial_node_again(endpoint, node); };
  // renewal_sign_in takes the service by value, so its coroutine frame holds its own share while
  // it is suspended.
  out.sign_in = [service = std::move(service)](mesh_client::MeshClient& fresh) {
    return renewal_sign_in(service, fresh);
  };
  return out;
}

}  // namespace gateway_serve_detail

mesh::Entity model_entity(const GatewayConfig& config, const p2p::NodeId& self) {
  namespace d = gateway_serve_detail;
  mesh::Entity entity;
  entity.set_entity_id(std::string(base::as_text(self)));
  entity.set_kind(std::string(kModelKind));
  entity.set_display_name(config.display_name);
  mesh::StringMap& attributes = *entity.mutable_attributes();
  // Needs a non-empty models list. The first model is also the one serve_call falls back to when a
  // request names a model that is not listed.
  mesh::put_entry(attributes, "model", config.backend.models.front());
  mesh::put_entry(attributes, "provider", config.backend.provider);
  mesh::put_entry(attributes, "metering", config.metering);
  mesh::put_entry(attributes, "billing", config.billing);
  mesh::put_entry(attributes, "price", config.price_label);
  mesh::InferenceProfile profile;
  for (const auto& model : config.backend.models) profile.add_models(model);
  // The same number sizes the upstream_slots semaphore, so the advertised concurrency matches what
  // the gateway admits.
  profile.set_concurrency(config.policy.max_concurrent);
  profile.set_price(config.price_label);
  profile.set_avatar_url(d::avatar_of(config));
  profile.set_bio(config.bio);
  profile.set_status_text(config.status_text);
  profile.set_locale(config.locale);
  entity.mutable_profile()->set_type_url(std::string(kInferenceProfileTypeUrl));
  entity.mutable_profile()->set_value(profile.SerializeAsString());
  entity.set_updated_at(mesh_client::now_ms());
  return entity;
}

Gateway::Gateway(std::shared_ptr<InferService> service, crypto::SecretKey seed, ServeTimings timings)
    : service_(std::move(service)), seed_(std::move(seed)), timings_(timings) {}

// Waits the current delay and only then doubles it in the caller's variable, capped at redial_max.
// With a first delay of 1 s and a cap of 5 s, repeated failures wait 1, 2, 4, 5 and 5 s.
boost::asio::awaitable<void> Gateway::pause(std::chrono::milliseconds& delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  delay = std::min(delay * 2, timings_.redial_max);
}

// Has no normal end besides a stop noticed after registration: a failed dial, a failed
// registration and a lost connection each lead back to the top after a pause.
boost::asio::awaitable<void> Gateway::run() {
  namespace d = gateway_serve_detail;
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  const GatewayConfig& config = service_->config;
  const mesh_client::NodeService node_service = config.node_service();
  std::chrono::milliseconds delay = timings_.redial_first;
  for (;;) {
    auto opened = co_await mesh_client::open_mesh_client(node_service, seed_, nullptr, timings_.open);
    if (!opened) {
      service_->report.connection(kStateDialing, opened.error());
      // Logged before pause() doubles the delay, so retry_ms is the wait that follows now.
      log_line(base::LogLevel::Warn, "dialling the home node failed",
               {{"error", opened.error()}, {"retry_ms", std::to_string(delay.count())}});
      co_await pause(delay);
      continue;
    }
    // Shared, because detached answers may still use the client after this pass has let go of it.
    auto client = std::make_shared<mesh_client::MeshClient>(std::move(opened->client));
    client->inbox.reset();  // frames other than calls are not for the gateway
    // Held from now on, so that a stop while the registration is still out says bye on it too: the
    // node may count it registered already.
    {
      // The inner scope releases the mutex before the next co_await; held across a suspension, it
      // could block leave().
      std::lock_guard lock(live_lock);
      live_ = Live{opened->endpoint, client};
    }
    auto registered = co_await d::register_model(*client, config);
    // Stopped meanwhile: the connection stays for leave() to say bye on.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    if (!registered) {
      {
        // Cleared before the shutdown, so that leave() does not pick up a connection that is being
        // closed here.
        std::lock_guard lock(live_lock);
        live_.reset();
      }
      service_->report.connection(
          kStateDialing, "directory.register failed: " + mesh_client::fmt_call_error(registered.error()));
      log_line(base::LogLevel::Warn, "directory.register failed",
               {{"error", mesh_client::fmt_call_error(registered.error())},
                {"retry_ms", std::to_string(delay.count())}});
      client->connection.close(0, d::kRegistrationFailedReason);
      co_await mesh_client::client_shutdown(opened->endpoint, timings_.close);
      co_await pause(delay);
      continue;
    }
    // The node pushes every call on a stream of its own; the connection renews itself past a
    // number of them, registered again as now.
    mesh_client::enable_renewal(*client,
                                d::renewal(opened->endpoint, client->connection.remote_node_id(), service_),
                                timings_.renewal);
    // Reported only once the node has accepted the registration; until then the state stays at
    // dialing.
    service_->report.connection(kStateServing, "");
    log_line(base::LogLevel::Info, "serving",
             {{"entity", base::hex_encode(client->self_id)}, {"kind", std::string(kModelKind)}});
    // A successful registration ends the backoff, so the next loss starts again from the shortest
    // wait.
    delay = timings_.redial_first;
    for (;;) {
      auto call = co_await client->incoming_calls.next();
      // An empty item means that the queue has ended, which is treated as the loss of the
      // connection.
      if (!call) break;
      // Detached, so a slow upstream answer does not hold up the next call; the number of
      // concurrent upstream requests is limited later, in serve_call.
      base::spawn_detached(executor, "gateway call", answer_call(service_, client, std::move(*call)));
    }
    service_->report.connection(kStateDialing, "connection to the home node lost: " +
                                                   mesh_client::mesh_error_text(*client).value_or(""));
    log_line(base::LogLevel::Warn, "connection to the home node lost",
             {{"reason", mesh_client::mesh_error_text(*client).value_or("")},
              {"retry_ms", std::to_string(delay.count())}});
    {
      std::lock_guard lock(live_lock);
      live_.reset();
    }
    co_await mesh_client::client_shutdown(opened->endpoint, timings_.close);
    // Waits even after a long time of serving, so a node that accepts and then drops connections
    // is not redialled in a tight loop.
    co_await pause(delay);
  }
}

boost::asio::awaitable<void> Gateway::leave() {
  std::optional<Live> live;
  {
    std::lock_guard lock(live_lock);
    // Swapping under the lock moves the connection out, so a second leave() finds nothing and
    // returns, and the network waits below run without the mutex.
    live.swap(live_);
  }
  if (!live) co_return;
  // Goes before the shutdown, since the goodbye needs a connection that is still open.
  co_await mesh_client::send_bye(*live->client, timings_.bye);
  co_await mesh_client::client_shutdown(live->endpoint, timings_.close);
}

}  // namespace gateway
