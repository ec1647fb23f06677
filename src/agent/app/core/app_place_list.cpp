/*
 * Builds a flat list of paths, each with the text to show for it, a description and two flags. The
 * three sources, data folder, application folder and home, are handled independently, and one that
 * is unknown or not absolute adds nothing. Entries overlap: config/mcp.json lies under the root
 * entry, the config entry and its own, with the wider ones listed first.
 */
#include "agent/app/core/app_place_list.hpp"

#include <string>
#include <utility>

namespace agent::app {

namespace app_place_list_detail {

namespace fs = std::filesystem;

void add(std::vector<AppPlace>& out, const fs::path& top, const fs::path& below, std::string shown_top,
         std::string what, bool secret = false, bool prefix = false) {
  AppPlace place;
  // Joining an empty path would add a trailing separator, so the top is taken as it is.
  place.path = below.empty() ? top : top / below;
  std::string shown = std::move(shown_top);
  // For home "/home/u", below ".agents" and shown_top "~", the path is /home/u/.agents and the
  // shown text "~/.agents". With an empty shown_top the relative part stands alone.
  if (!below.empty()) shown = shown.empty() ? below.generic_string() : shown + "/" + below.generic_string();
  place.shown = std::move(shown);
  place.what = std::move(what);
  place.secret = secret;
  place.prefix = prefix;
  out.push_back(std::move(place));
}

}  // namespace app_place_list_detail

std::vector<AppPlace> app_place_list(const DataLayout& layout,
                                     const std::optional<std::filesystem::path>& app_data,
                                     const std::optional<std::filesystem::path>& home) {
  namespace d = app_place_list_detail;
  std::vector<AppPlace> out;
  const std::filesystem::path& root = layout.root;
  if (root.is_absolute()) {
    // The folder itself counts whole; what the card names is the setting a write there changes.
    d::add(out, root, {}, "", "");
    d::add(out, root, "config", "", "本应用的配置");
    d::add(out, root, "config/hooks.json", "", "用户级钩子");
    d::add(out, root, "config/lsp.json", "", "语言服务器配置：lsp 工具按它启动程序");
    d::add(out, root, "config/mcp.json", "", "用户级连接器");
    d::add(out, root, "config/workspaces.json", "", "工作空间登记");
    d::add(out, root, "config/memory.json", "", "记忆设置");
    d::add(out, root, "config/skills.json", "", "技能启用状态");
    d::add(out, root, "config/providers.json", "", "模型提供方");
    d::add(out, root, "security", "", "工作空间的信任记录");
    d::add(out, root, "security/workspace-hook-trust-v1.json", "", "空间钩子的信任记录");
    d::add(out, root, "security/workspace-mcp-trust-v1.json", "", "空间连接器的信任记录");
    d::add(out, root, "agents.json", "", "子代理");
    d::add(out, root, "experts", "", "专家");
    d::add(out, root, "teams", "", "团队");
    d::add(out, root, "plugins", "", "插件");
    d::add(out, root, "data/skills", "", "用户级技能");
    d::add(out, root, "data/commands", "", "自定义命令");
    // The trailing true marks an entry as secret; the settings above keep the default false.
    d::add(out, root, "auth.json", "", "登录令牌", true);
    d::add(out, root, "mcp-auth.json", "", "连接器令牌", true);
    d::add(out, root, "keyring.json", "", "密钥环的备用文件", true);
  }
  if (app_data && app_data->is_absolute()) {
    d::add(out, *app_data, {}, app_data->generic_string(), "");
    d::add(out, *app_data, "vault.json", "", "保险库", true);
    // A vault the stored password no longer opened, set aside whole beside it.
    d::add(out, *app_data, "vault.json.legacy-", "", "搁置的旧保险库", true, true);
    d::add(out, *app_data, "device.key", "", "设备密钥", true);
    // Shown with the same text as the data folder's keyring.json; only the path tells the two
    // entries apart.
    d::add(out, *app_data, "keyring.json", "", "密钥环的备用文件", true);
    d::add(out, *app_data, "identities", "", "身份密钥", true);
  }
  // Only .agents is listed, not the home folder itself.
  if (home && home->is_absolute()) d::add(out, *home, ".agents", "~", "用户级技能与命令");
  return out;
}

}  // namespace agent::app
