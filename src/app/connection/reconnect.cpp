#include "app/connection/reconnect.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/inbox_registration.hpp"
#include "app/connection/liveness.hpp"
#include "app/connection/text_rules.hpp"
#include "base/async.hpp"
#include "mesh_client/device_hello.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "p2p/node_address.hpp"

namespace app::connection {

namespace reconnect_detail {

using ClientResult = std::expected<mesh_client::MeshClient, std::string>;

void emit_type(const AppHandle& app, const char* type) {
  base::Json event = base::Json::object();
  event["type"] = type;
  app.emit(kCoreEvent, event);
}

// The certificate of this machine's device for `user`, as a log-in loads it.
std::expected<mesh::DeviceCert, std::string> device_cert_for(const ConnectionState& state,
                                                             const AppHandle& app,
                                                             const crypto::SecretKey& vault_key,
                                                             const std::string& user) {
  if (state.is_revoked(user)) return std::unexpected(std::string(kDeviceRevokedText));
  std::optional<crypto::SecretKey> seed = app.keys->load_identity_seed(vault_key, user);
  auto device = app.keys->ensure_device_key(vault_key, user, seed);
  seed.reset();
  if (!device) return std::unexpected(device.error().message);
  if (!device->has_value())
    return std::unexpected(
        std::string(app.keys->device_revoked(user) ? kDeviceRevokedText : kIdentityGoneText));
  const mesh::DeviceCert cert = (*device)->cert;
  device->reset();
  return cert;
}

// The re-login on the existing endpoint, steps that the caller bounds in time.
boost::asio::awaitable<ClientResult> relogin(ConnectionState& state, const AppHandle& app,
                                             const crypto::SecretKey& vault_key, const ConnectParams& params,
                                             p2p::Endpoint endpoint, p2p::NodeId node_id) {
  auto certified = device_cert_for(state, app, vault_key, params.user);
  if (!certified) co_return std::unexpected(std::move(certified.error()));
  auto address = p2p::node_address_from_id(node_id);
  if (!address) co_return std::unexpected(address.error().display());

  const mesh::DeviceCert cert = std::move(*certified);
  auto hello = co_await mesh_client::device_hello(endpoint, *address, cert);
  if (hello) co_return std::move(*hello);
  const std::string error = mesh_client::fmt_call_error(hello.error());
  if (error.find("unknown method") != std::string::npos) {
    auto plain = co_await mesh_client::mesh_connect(endpoint, std::move(*address));
    if (!plain) co_return std::unexpected(mesh_client::fmt_call_error(plain.error()));
    co_return std::move(*plain);
  }
  if (error.find(kDeviceRevokedText) != std::string::npos) {
    state.mark_revoked(params.user);
    if (auto forgotten = app.keys->forget_revoked_device(params.user); !forgotten) {
      co_return std::unexpected(forgotten.error().message);
    }
    co_return std::unexpected(std::string(kDeviceRevokedText));
  }
  co_return std::unexpected(error);
}

// Steps after "reconnecting": any failure here is reported to the page by the caller.
boost::asio::awaitable<base::Status> reconnect_after_notice(std::shared_ptr<ConnectionState> state,
                                                            const AppHandle& app,
                                                            const crypto::SecretKey& vault_key,
                                                            const ConnectParams& params) {
  p2p::NodeId node_id{};
  const std::string_view node = trim_unicode(params.node);
  if (auto address = p2p::node_address_from_json(node)) {
    node_id = address->node_id;
  } else {
    auto id = parse_entity_id(node);
    if (!id) co_return std::unexpected(std::move(id.error()));
    node_id = *id;
  }

  std::optional<p2p::Endpoint> endpoint;
  {
    auto slot = co_await state->connection.lock();
    if (slot->has_value()) endpoint = (*slot)->endpoint;
  }
  if (!endpoint) co_return base::fail(kNoConnectionToReuseText);
  co_await endpoint->network_change();

  auto fresh = co_await base::with_timeout(relogin(*state, app, vault_key, params, *endpoint, node_id),
                                           state->timings.relogin);
  if (!fresh) {
    if (fresh.error().kind == base::ErrorKind::Timeout) co_return base::fail(kReconnectTimeoutText);
    co_return std::unexpected(std::move(fresh.error()));
  }
  if (!*fresh) co_return base::fail(std::move(fresh->error()));

  std::optional<LiveConnection> old;
  {
    auto slot = co_await state->connection.lock();
    old = std::move(*slot);
    slot->reset();
  }
  if (old) {
    mesh_client::swap_next_gram_id(**fresh, mesh_client::peek_next_gram_id(*old->client));
    // A note to self sent before the connection died may come back only now, on the new
    // connection of the same identity, and is still the page's own copy.
    if ((*fresh)->self_id == old->client->self_id) (*fresh)->sent_to_self = old->client->sent_to_self;
  }

  Registration registration{params.display_name, state->next_generation(), false, false};
  auto registered =
      co_await register_inbox(state, app, *endpoint, std::move(**fresh), std::move(registration));
  if (!registered) {
    // The dead connection goes back, so that the next attempt still finds it and the
    // roaming supervisor keeps healing instead of taking an empty slot for a disconnect.
    if (old) {
      auto slot = co_await state->connection.lock();
      if (!slot->has_value()) *slot = std::move(old);
    }
    co_return std::unexpected(std::move(registered.error()));
  }
  if (old) co_await send_bye(*old->client, state->timings.bye_deadline);
  emit_type(app, "reconnected");
  co_return base::Status{};
}

// What signing in again needs: the parameters of the last connect and the unlocked vault key.
struct SignInInputs {
  ConnectParams params;
  crypto::SecretKey vault_key;
};

boost::asio::awaitable<base::Result<SignInInputs>> sign_in_inputs(ConnectionState& state,
                                                                  const AppHandle& app) {
  std::optional<ConnectParams> params;
  {
    auto context = co_await state.reconnect_context.lock();
    params = *context;
  }
  if (!params) co_return base::fail(kNoReconnectContextText);
  auto vault_key = app.keys->unlocked_vault_key();
  if (!vault_key) co_return std::unexpected(std::move(vault_key.error()));
  co_return SignInInputs{std::move(*params), std::move(*vault_key)};
}

// A renewed connection signs in as a reconnect does: the device hello (none with a node that does
// not know it), then the identity's registration.
boost::asio::awaitable<base::Status> renewal_sign_in(std::weak_ptr<ConnectionState> weak, AppHandle app,
                                                     std::string display_name,
                                                     mesh_client::MeshClient& fresh) {
  auto state = weak.lock();
  if (!state) co_return base::fail(kNotConnectedText);
  auto inputs = co_await sign_in_inputs(*state, app);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto cert = device_cert_for(*state, app, inputs->vault_key, inputs->params.user);
  if (!cert) co_return base::fail(std::move(cert.error()));
  auto hello = co_await mesh_client::hello_on(fresh, *cert);
  if (!hello) co_return base::fail(mesh_client::fmt_call_error(hello.error()));
  if (!hello->ok() && hello->error().find("unknown method") == std::string::npos)
    co_return base::fail(hello->error());
  const mesh::PersonProfile empty_profile;
  auto registered = co_await directory_register(fresh, display_name, empty_profile, {});
  if (!registered) co_return base::fail(mesh_client::fmt_call_error(registered.error()));
  co_return base::Status{};
}

}  // namespace reconnect_detail

mesh_client::Renewal connection_renewal(std::weak_ptr<ConnectionState> state, AppHandle app,
                                        p2p::Endpoint endpoint, p2p::NodeId node, std::string display_name) {
  mesh_client::Renewal renewal;
  renewal.dial = [endpoint = std::move(endpoint), node] {
    return mesh_client::dial_node_again(endpoint, node);
  };
  renewal.sign_in = [state = std::move(state), app = std::move(app),
                     display_name = std::move(display_name)](mesh_client::MeshClient& fresh) {
    return reconnect_detail::renewal_sign_in(state, app, display_name, fresh);
  };
  return renewal;
}

boost::asio::awaitable<base::Status> connection_reconnect(std::shared_ptr<ConnectionState> state,
                                                          AppHandle app, std::uint64_t expected) {
  base::AsyncLock reconnecting = co_await state->connect_lock.lock();
  {
    auto slot = co_await state->connection.lock();
    if (slot->has_value() && (*slot)->generation != expected) co_return base::Status{};
  }
  auto inputs = co_await reconnect_detail::sign_in_inputs(*state, app);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));

  reconnect_detail::emit_type(app, "reconnecting");
  auto done =
      co_await reconnect_detail::reconnect_after_notice(state, app, inputs->vault_key, inputs->params);
  if (!done && done.error().message == kDeviceRevokedText) {
    // A revoked device cannot come back by retrying: the dead connection goes, which
    // ends its probe and lets the roaming supervisor stop, and with it the proxies that answered
    // for the account through it.
    if (app.end_connection) {
      co_await app.end_connection();
    } else {
      co_await close_connection(*state);
    }
  }
  if (!done) {
    base::Json event = base::Json::object();
    event["type"] = "reconnect_failed";
    event["error"] = done.error().message;
    app.emit(kCoreEvent, event);
  }
  co_return done;
}

}  // namespace app::connection
