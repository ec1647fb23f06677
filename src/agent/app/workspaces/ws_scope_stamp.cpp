/*
 * Turns the trusted plug-ins of the given directories into digests and keeps one such set under a
 * mutex for comparison. Order counts: the same digests in another scan order do not match.
 */
#include "agent/app/workspaces/ws_scope_stamp.hpp"

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"

namespace agent::app {

WsPluginStamp ws_plugin_stamp(const Market& market, const std::vector<std::filesystem::path>& dirs) {
  WsPluginStamp stamp;
  for (const auto& dir : dirs) {
    // Indexing creates the entry, so a directory without trusted plug-ins still appears in the
    // stamp, with an empty list.
    std::vector<std::string>& digests = stamp[canonical_path_string(dir)];
    for (const WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(dir)))
      digests.push_back(ws_plugin_digest(plugin));
  }
  return stamp;
}

void WsScopeStamp::record(WsPluginStamp stamp) {
  std::lock_guard held(lock_);
  recorded_ = std::move(stamp);
}

bool WsScopeStamp::matches(const WsPluginStamp& now) const {
  std::lock_guard held(lock_);
  return recorded_ && *recorded_ == now;
}

}  // namespace agent::app
