/*
 * Guards the revoked identities with their own mutex, pushes the roaming signal once its sender is
 * set, and hands out the live client from the connection slot.
 */
#include "app/connection/connection_state.hpp"

namespace app::connection {

void ConnectionState::mark_revoked(const std::string& user) {
  std::lock_guard guard(revoked_lock_);
  revoked_.insert(user);
}

void ConnectionState::clear_revoked(const std::string& user) {
  std::lock_guard guard(revoked_lock_);
  revoked_.erase(user);
}

bool ConnectionState::is_revoked(const std::string& user) const {
  std::lock_guard guard(revoked_lock_);
  return revoked_.contains(user);
}

void ConnectionState::raise_roam_signal() const {
  if (auto sender = roam_signal.get()) (void)sender->push(Signal{});
}

boost::asio::awaitable<base::Result<std::shared_ptr<mesh_client::MeshClient>>> require_connection(
    ConnectionState& state) {
  // The slot is locked only for this call; the returned shared_ptr keeps the client object alive
  // after the slot is emptied.
  auto slot = co_await state.connection.lock();
  if (!slot->has_value()) co_return base::fail(kNotConnectedText);
  co_return (*slot)->client;
}

}  // namespace app::connection
