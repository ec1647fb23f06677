/*
 * Answers whether an entry is present on this machine, and writes skill files to disk.
 * entry_present_locally picks a probe by type. write_entry_files runs in a fixed order: validate
 * everything, write the files, delete those the entry no longer lists, then have the skills hub
 * reload. The deletion compares relative paths as text, so the entry's keys and the paths found on
 * disk both go through slash_form first.
 */
#include "agent/app/market/market_local.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/core/plugin_dir_name.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_summary.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/atomic_file.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"

namespace agent::app::market_local_detail {

bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// A lookup result has two layers, an error and an empty value. Either one moves on to the next
// registry, so a failed expert lookup can still be answered by the teams.
bool expert_present(const Market& market, std::string_view name) {
  if (const auto experts = market.experts()) {
    auto found = get_user_expert(*experts, name);
    if (found && found->has_value()) return true;
  }
  if (const auto teams = market.teams()) {
    auto found = team_bundle_profile(*teams, name);
    if (found && found->has_value()) return true;
  }
  return false;
}

std::string slash_form(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace agent::app::market_local_detail

namespace agent::app {

bool entry_present_locally(const Market& market, std::string_view type, std::string_view name) {
  namespace d = market_local_detail;
  if (type == "connector") {
    const ConnectorLookup lookup = market.connector_lookup();
    return lookup && lookup(name);
  }
  if (type == "skill") return d::exists(market.skills_dir() / std::string(name) / "SKILL.md");
  if (type == "plugin") return plugin_manifest_present(market.plugins_dir() / plugin_dir_name(name));
  if (type == "expert") return d::expert_present(market, name);
  return false;
}

std::vector<std::filesystem::path> collect_dir_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec);
  const std::filesystem::recursive_directory_iterator end;
  while (!ec && it != end) {
    std::error_code kind_error;
    // is_directory reports into its own error code, so one item that cannot be examined does not
    // end the walk; it is listed as a file.
    if (!it->is_directory(kind_error)) out.push_back(it->path());
    it.increment(ec);
  }
  return out;
}

std::expected<void, std::string> write_entry_files(const Market& market, const MarketEntry& entry) {
  namespace d = market_local_detail;
  const std::string& name = entry.name;
  const auto files_it = entry.payload.is_object() ? entry.payload.find("files") : entry.payload.end();
  // files_it is a found position only for an object payload, so is_object is tested again before
  // it is used.
  if (!entry.payload.is_object() || files_it == entry.payload.end() || !files_it->is_object()) {
    return std::unexpected("技能条目「" + name + "」缺少 inline files");
  }
  const base::Json& files = *files_it;
  if (files.empty()) return std::unexpected("技能条目「" + name + "」的 files 为空");
  if (!files.contains("SKILL.md")) return std::unexpected("技能条目「" + name + "」缺少 SKILL.md");

  // Every file is checked before any is written: a refused entry leaves nothing behind (no
  // SKILL.md, so no skill that would be on).
  std::vector<std::string> keys;
  for (const auto& [key, value] : files.items()) {
    if (!value.is_string()) return std::unexpected("条目「" + name + "」文件 " + key + " 的内容不是字符串");
    keys.push_back(key);
  }
  if (auto checked = check_entry_file_keys(keys); !checked)
    return std::unexpected("条目「" + name + "」文件键非法：" + checked.error());

  const std::filesystem::path dir = market.skills_dir() / plugin_dir_name(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("创建技能目录失败：" + base::os_error_text(ec.value()));

  std::set<std::string> keep;
  for (const auto& [key, value] : files.items()) {
    const std::string relative = d::slash_form(key);
    const std::filesystem::path target = dir / relative;
    // Keys may name nested files: for docs/guide.md this creates docs before the write.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected("创建子目录失败：" + base::os_error_text(ec.value()));
    auto written =
        base::write_atomic(target, base::as_bytes(std::string_view(value.get_ref<const std::string&>())));
    if (!written) return std::unexpected("写 " + key + " 失败：" + written.error().message);
    // A failed write returns before the deletion below, so no file of an earlier version has been
    // removed by then.
    keep.insert(relative);
  }

  // The list is complete before the first removal, so deleting does not disturb a running
  // directory walk.
  for (const auto& file : collect_dir_files(dir)) {
    // With dir skills/x, the file skills/x/old.md becomes old.md and is removed unless keep holds
    // that text.
    const std::string relative = d::slash_form(base::lossy_path_text(file.lexically_relative(dir)));
    if (!keep.contains(relative)) std::filesystem::remove(file, ec);
  }
  // Comes last so that the hub sees the finished directory. The hub may be absent, and the outcome
  // of the reload does not affect the return value.
  if (const auto hub = market.skills_hub()) (void)hub->reload_skills();
  return {};
}

}  // namespace agent::app
