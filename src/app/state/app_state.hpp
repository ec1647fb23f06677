// The application state shared by the IPC commands and the background tasks: one instance, built
// before the window opens and kept until the process ends. Every field carries its own lock.
//
// Also the small helpers that commands of every area share: the unlocked vault key, the clock in
// Unix milliseconds and the application data directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/connection/connection_state.hpp"
#include "app/state/chat_cancellers.hpp"
#include "app/state/gateway_registry.hpp"
#include "app/state/pending_pairing.hpp"
#include "app/state/proxy_registry.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

struct AppState {
  AppState() = default;
  // Tests shorten the connection's durations.
  explicit AppState(connection::Timings timings)
      : connection(std::make_shared<connection::ConnectionState>(timings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The live mesh connection, its reconnect context, the connect lock, the inbox-ready signal,
  // the application handle and the roaming wake-up. Shared with the connection's background
  // tasks, which hold it weakly.
  std::shared_ptr<connection::ConnectionState> connection = std::make_shared<connection::ConnectionState>();

  // This device's own pairing in progress, at most one; its secrets are wiped when released.
  OutgoingPairingSlot pending_pairing;
  // Incoming pairing requests awaiting the user's decision, by request id.
  PairRequestRegistry pair_requests;

  // The running local model proxies, by provider key. Shared so that a proxy's server task,
  // which holds it weakly, can tell when the application state is gone.
  std::shared_ptr<ProxyRegistry> proxies = std::make_shared<ProxyRegistry>();
  // The proxies stopped by their command whose servers may not have ended yet.
  StoppedProxies stopped_proxies;

  // The cancel signals of the running model chat streams, by stream id. Shared so that a stream's
  // task, which holds it weakly, can tell when the application state is gone.
  std::shared_ptr<ChatCancellers> chat_cancellers = std::make_shared<ChatCancellers>();

  // The served models whose gateway process runs, by local id.
  GatewayRegistry gateways;

  // The 32-byte vault key, present exactly while the vault is unlocked.
  vault::VaultKeySlot vault_key;
};

// The live mesh client, or "尚未连接". The handle stays usable after the slot is cleared.
boost::asio::awaitable<base::Result<std::shared_ptr<mesh_client::MeshClient>>> require_connection(
    const AppState& state);

// A copy of the vault key, or "未解锁，请先输入主口令" while the vault is locked.
base::Result<crypto::SecretKey> unlocked_vault_key(const AppState& state);

// Milliseconds since the Unix epoch by the wall clock; 0 for a clock before the epoch.
std::uint64_t now_ms();

// The application data directory, created with its parents when missing; the resolver's or the
// file system's own text when that fails.
base::Result<std::filesystem::path> app_data_dir();

}  // namespace app::state
