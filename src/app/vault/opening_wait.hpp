// The device vault's opening as coroutines see it: a wait for the opening under way that holds no
// thread (the person may sit at the keyring's unlock prompt for minutes), and the opening itself
// for a coroutine, on the blocking workers only when none is under way.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

#include "app/vault/credential_store.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/result.hpp"

namespace app::vault {

// The answer of the opening of the slot's vault under way in this process, once it ends; nothing
// at once when none is under way.
boost::asio::awaitable<std::optional<base::Status>> opening_under_way(std::filesystem::path data_dir,
                                                                      const VaultKeySlot& slot);

// load_device_key from a coroutine: an opening under way is awaited (no worker waits with it),
// else the vault is opened on `blocking`.
boost::asio::awaitable<base::Status> load_device_key_awaited(boost::asio::any_io_executor blocking,
                                                             std::filesystem::path data_dir,
                                                             VaultKeySlot& slot, CredentialStore& store);

}  // namespace app::vault
