#include "app/state/app_state.hpp"

#include "app/connection/text_rules.hpp"
#include "base/clock.hpp"
#include "base/paths.hpp"

namespace app::state {

boost::asio::awaitable<base::Result<std::shared_ptr<mesh_client::MeshClient>>> require_connection(
    const AppState& state) {
  return connection::require_connection(*state.connection);
}

base::Result<crypto::SecretKey> unlocked_vault_key(const AppState& state) {
  return vault::unlocked_vault_key(state.vault_key);
}

std::uint64_t now_ms() { return connection::now_ms(); }

base::Result<std::filesystem::path> app_data_dir() { return base::ensure_app_data_dir(); }

}  // namespace app::state
