#include "agent/app/connectors/browser_login_table.hpp"

namespace agent::app {

void BrowserLoginTable::insert(const std::string& connector, PendingLogin login) {
  std::lock_guard lock(logins_lock_);
  logins_.insert_or_assign(connector, std::move(login));
}

bool BrowserLoginTable::remove(std::string_view connector) {
  std::lock_guard lock(logins_lock_);
  const auto it = logins_.find(connector);
  if (it == logins_.end()) return false;
  logins_.erase(it);
  return true;
}

bool BrowserLoginTable::take_if_state(std::string_view connector, std::string_view state) {
  std::lock_guard lock(logins_lock_);
  const auto it = logins_.find(connector);
  if (it == logins_.end() || it->second.state != state) return false;
  logins_.erase(it);
  return true;
}

std::optional<std::pair<std::string, PendingLogin>> BrowserLoginTable::take_by_state(std::string_view state) {
  if (state.empty()) return std::nullopt;
  std::lock_guard lock(logins_lock_);
  for (auto it = logins_.begin(); it != logins_.end(); ++it) {
    if (it->second.state != state) continue;
    auto taken = std::make_pair(it->first, std::move(it->second));
    logins_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<PendingLogin> BrowserLoginTable::find(std::string_view connector) const {
  std::lock_guard lock(logins_lock_);
  const auto it = logins_.find(connector);
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

}  // namespace agent::app
