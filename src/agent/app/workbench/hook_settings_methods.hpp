// The workbench's hook settings: the one view of every hook that can run (the user's file, each
// registered workspace's file with its trust, the installed plug-ins' hooks), saving the hooks of
// the user or of one registered workspace, and trusting or distrusting a workspace's hooks. The
// files are the only state: nothing is kept in memory and no lock is taken here beyond the
// registry's read lock for its snapshot. Every call blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/hooks/hooks_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;
class WorkspaceRegistry;

// What the hook settings read, as the application holds it; each may be absent.
struct HookSettingsServices {
  std::optional<std::filesystem::path> data_root;  // holds config/hooks.json and the trust file
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<Market> market;  // the source of plug-in hooks
};

// {"timeoutMs","hooks","workspaces","pluginHooks"}; each workspace {"id","name","path","timeoutMs",
// "file","rows","pending","digest"}, "digest" naming the rows shown for a trust request. Never fails:
// unreadable files count as {60000 ms, no rows} (an unparsable one with a warning in the log), and a
// workspace whose path is not an existing directory is left out.
base::Json hooks_get(const HookSettingsServices& services);

// {"ok": true} once the rows are written to the user file, or to the file of the registered
// workspace `ws_root` names (whose new rows are then trusted and whose removed rows lose their
// trust). Every failure is bad_request: the workspace lookup's, "用户级钩子未启用" or
// "空间级钩子未启用" without a data root, the first invalid row's, or the write's.
AppResult<base::Json> hooks_save(const HookSettingsServices& services, std::uint64_t timeout_ms,
                                 std::vector<HookRow> hooks, const std::optional<std::string>& ws_root);

// {"ok": true} once the fingerprints of every hook the workspace declares are added to, or removed
// from, the trust file. Trusting needs `digest`, the workspace's "digest" of the hooks_get listing
// the user saw: the hooks are trusted only while the file still holds those rows. bad_request
// "目标位置不是已登记的工作空间" for a blank root, "空间级钩子未启用" without a data root,
// "信任空间钩子须附上所显示钩子的摘要，请刷新后再确认" when trusting without a digest, the changed
// file's text, "该空间当前没有声明任何钩子" when trusting a workspace without hooks, and the
// lookup's or the write's failure.
AppResult<base::Json> hooks_ws_trust(const HookSettingsServices& services, std::string_view ws_root,
                                     bool trust, const std::optional<std::string>& digest = std::nullopt);

}  // namespace agent::app
