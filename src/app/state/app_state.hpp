// The application state shared by the IPC commands and the background tasks: one instance, built
// before the window opens and kept until the process ends. Every field carries its own lock.
//
// Also the small helpers that commands of every area share: the unlocked vault key, the clock in
// Unix milliseconds and the application data directory.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/vault/vault_key_slot.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The live mesh connection, its reconnect context, the connect lock, the inbox-ready signal,
  // the application handle and the roaming wake-up live in app::connection::ConnectionState,
  // held here once that area joins the state.

  // The 32-byte vault key, present exactly while the vault is unlocked.
  vault::VaultKeySlot vault_key;
};

// A copy of the vault key, or "未解锁，请先输入主口令" while the vault is locked.
base::Result<crypto::SecretKey> unlocked_vault_key(const AppState& state);

// Milliseconds since the Unix epoch by the wall clock; 0 for a clock before the epoch.
std::uint64_t now_ms();

// The application data directory, created with its parents when missing; the resolver's or the
// file system's own text when that fails.
base::Result<std::filesystem::path> app_data_dir();

}  // namespace app::state
