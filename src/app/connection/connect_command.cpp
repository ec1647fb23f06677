#include "app/connection/connect_command.hpp"

#include "app/connection/inbox_registration.hpp"
#include "app/connection/liveness.hpp"
#include "app/connection/open_client.hpp"
#include "app/connection/text_rules.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace connect_command_detail {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One log-in as this machine's device of the identity (made with `seed` when there is none).
// Without a device key, an identity whose device the node refused before is answered as
// revoked (`known_revoked` set, nothing asked of the node), any other as gone.
boost::asio::awaitable<std::expected<OpenedClient, std::string>> log_in_as_device(
    ConnectionState& state, const AppHandle& app, const crypto::SecretKey& vault_key,
    const NodeService& service, const std::string& user, const std::optional<crypto::SecretKey>& seed,
    bool& known_revoked) {
  auto device = app.keys->ensure_device_key(vault_key, user, seed);
  if (!device) co_return std::unexpected(device.error().message);
  if (!device->has_value()) {
    known_revoked = app.keys->device_revoked(user);
    co_return std::unexpected(std::string(known_revoked ? kDeviceRevokedText : kIdentityGoneText));
  }
  auto opened = co_await open_mesh_client(service, (*device)->seed, &(*device)->cert, state.timings);
  device->reset();
  co_return opened;
}

// Logs the identity in: as its device first, then (for a node without the device
// hello) with the identity's own seed. A device the node refuses as revoked is forgotten;
// with the identity's seed at hand the machine then logs in at once as a new device of it,
// as the next start would. Wipes the keys it held before answering.
boost::asio::awaitable<std::expected<OpenedClient, std::string>> log_in(ConnectionState& state,
                                                                        const AppHandle& app,
                                                                        const crypto::SecretKey& vault_key,
                                                                        const NodeService& service,
                                                                        const std::string& user) {
  std::optional<crypto::SecretKey> seed = app.keys->load_identity_seed(vault_key, user);
  bool known_revoked = false;
  auto opened = co_await log_in_as_device(state, app, vault_key, service, user, seed, known_revoked);
  if (opened) co_return opened;
  std::string error = std::move(opened.error());
  if (known_revoked) co_return std::unexpected(std::move(error));
  if (contains(error, "unknown method")) {
    if (!seed) co_return std::unexpected(std::string(kNodeTooOldText));
    auto direct = co_await open_mesh_client(service, *seed, nullptr, state.timings);
    seed.reset();
    co_return direct;
  }
  if (contains(error, kDeviceRevokedText)) {
    state.mark_revoked(user);
    if (auto forgotten = app.keys->forget_revoked_device(user); !forgotten) {
      co_return std::unexpected(forgotten.error().message);
    }
    if (seed) {
      auto renewed = co_await log_in_as_device(state, app, vault_key, service, user, seed, known_revoked);
      seed.reset();
      if (renewed) co_return renewed;
      error = std::move(renewed.error());
      if (!contains(error, kDeviceRevokedText)) co_return std::unexpected(std::move(error));
      if (auto forgotten = app.keys->forget_revoked_device(user); !forgotten) {
        co_return std::unexpected(forgotten.error().message);
      }
    }
    co_return std::unexpected(std::string(kDeviceRevokedText));
  }
  seed.reset();
  co_return std::unexpected(error);
}

}  // namespace connect_command_detail

boost::asio::awaitable<base::Result<std::string>> connect(std::shared_ptr<ConnectionState> state,
                                                          AppHandle app, ConnectArgs args) {
  auto vault_key = app.keys->unlocked_vault_key();
  if (!vault_key) co_return std::unexpected(vault_key.error());
  const std::string user(trim_unicode(args.user));
  if (user.empty()) co_return base::fail(kNoUserText);

  base::AsyncLock connecting = co_await state->connect_lock.lock();
  // Only now, past the checks, does the old connection end: a connect they refuse keeps it.
  if (app.end_connection) {
    co_await app.end_connection();
  } else {
    co_await close_connection(*state);
  }
  (void)state->app_handle.set(app);

  ConnectParams params{user, args.node, args.display_name, args.relay_urls, args.pkarr_url, args.dns_origin};
  const NodeService service{args.relay_urls, args.pkarr_url, args.dns_origin, args.mode, args.node};
  auto opened = co_await connect_command_detail::log_in(*state, app, *vault_key, service, user);
  if (!opened) co_return base::fail(std::move(opened.error()));

  Registration registration{args.display_name, state->next_generation(), true, true};
  const p2p::Endpoint endpoint = opened->endpoint;
  auto own_id = co_await register_inbox(state, app, std::move(opened->endpoint), std::move(opened->client),
                                        std::move(registration));
  if (!own_id) {
    co_await client_shutdown(endpoint, state->timings.abandon_endpoint);
    co_return std::unexpected(std::move(own_id.error()));
  }
  state->clear_revoked(user);
  {
    auto context = co_await state->reconnect_context.lock();
    *context = std::move(params);
  }
  co_return std::move(*own_id);
}

boost::asio::awaitable<void> close_connection(ConnectionState& state) {
  auto slot = co_await state.connection.lock();
  std::optional<LiveConnection> old = std::move(*slot);
  slot->reset();
  if (!old) co_return;
  co_await send_bye(*old->client, state.timings.bye_deadline);
  co_await client_shutdown(old->endpoint, state.timings.close_shutdown);
}

boost::asio::awaitable<void> im_ready(ConnectionState& state) {
  std::optional<SignalSender> sender;
  {
    auto slot = co_await state.inbox_ready.lock();
    sender = std::move(*slot);
    slot->reset();
  }
  if (sender) (void)sender->push(Signal{});
  // A page that started again (its web process was replaced) is handed what the page before it
  // did not store; a first page finds nothing held, and a repeat is answered as stored already.
  if (auto app = state.app_handle.get()) {
    const auto held = state.held_messages->events();
    if (!held.empty())
      base::Logger{"quorvel_app_lib::connection"}.info(
          "messages the page had not stored are handed to it again",
          {{"count", static_cast<std::int64_t>(held.size())}});
    for (const auto& event : held) app->emit(kCoreEvent, event);
    // What was let go before this page started, unheard perhaps (the page was away or loading).
    if (const LetGo gone = state.held_messages->let_go(); gone.total > 0)
      app->emit(kCoreEvent, held_let_go_event(gone));
  }
}

}  // namespace app::connection
