// The changes the skills registry makes: switches, deletion of a user skill, enabling every
// workspace skill, and writing a user skill's SKILL.md.
#include <system_error>

#include "agent/app/skills/skill_state.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace skills_hub_changes_detail {

// A name that is one path segment: not empty, no "/", "\" or ":", no "..", no white space at
// either end, no final ".".
bool is_single_segment(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos || name.back() == '.') return false;
  return base::trim_unicode_space(name).size() == name.size();
}

bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The description on one line: runs of white space (line breaks included) become one space.
std::string fold_description(std::string_view description) {
  std::string folded;
  for (const auto piece : base::split_unicode_space(description)) {
    if (!folded.empty()) folded += ' ';
    folded += piece;
  }
  return folded;
}

std::string user_skill_text(std::string_view name, std::string_view description, std::string_view body) {
  std::string text = "---\nname: ";
  text += name;
  text += "\ndescription: ";
  text += fold_description(description);
  text += "\n---\n";
  text += body;
  if (text.back() != '\n') text += '\n';
  return text;
}

// The whole file replaced at once: a full disk or a kill mid-write leaves the old text.
std::expected<void, std::string> write_plain(const std::filesystem::path& path, std::string_view text) {
  if (auto written = base::write_atomic(path, base::as_bytes(text)); !written)
    return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace skills_hub_changes_detail

std::expected<void, std::string> SkillsHub::change_state(
    const std::function<void(std::map<std::string, bool>&)>& change) {
  std::unique_lock lock(skills_state_lock_);
  change(skills_state_);
  return save_enabled_state(skills_state_, state_file_);
}

std::expected<void, std::string> SkillsHub::delete_user_skill(std::string_view name) {
  namespace chd = skills_hub_changes_detail;
  if (!chd::is_single_segment(name))
    return std::unexpected("技能名「" + std::string(name) +
                           "」不合法（不得含路径分隔符、`..`、盘符、首尾空白或尾点）");
  const auto dir = user_root_ / std::string(name);
  if (chd::exists_here(dir)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
  } else if (home_root_ && chd::exists_here(*home_root_ / std::string(name))) {
    return std::unexpected("该技能位于用户目录 " + home_root_->string() + "，请在该目录中删除");
  }
  const std::string key = user_skill_key(name);
  if (auto saved = change_state([&](auto& state) { state.erase(key); }); !saved) return saved;
  notify_skills_changed();
  return {};
}

std::expected<std::size_t, std::string> SkillsHub::enable_all_workspace_skills(
    const std::optional<std::filesystem::path>& ws_root) {
  // Every valid, unshadowed workspace skill is set on (which also ends its "new" mark); the answer
  // counts those that were off, the ones this call switched on.
  std::vector<std::string> names;
  std::size_t switched_on = 0;
  if (ws_root) {
    for (const auto& entry : skills_catalogue(ws_root, std::nullopt, false))
      if (entry.source == SkillSource::Workspace && !entry.shadowed && !entry.skill.invalid) {
        names.push_back(entry.skill.name);
        if (!entry.enabled) ++switched_on;
      }
  }
  if (names.empty()) return 0;
  auto saved = change_state([&](auto& state) {
    for (const auto& name : names) state[skill_state_key(SkillSource::Workspace, ws_root, name)] = true;
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  notify_skills_changed();
  return switched_on;
}

std::expected<void, std::string> SkillsHub::set_skill_enabled(
    SkillSource source, std::string_view name, const std::optional<std::filesystem::path>& ws_root,
    bool enabled) {
  if (source == SkillSource::Expert)
    return std::unexpected("专家自带技能随专家整体管理，更新或卸载专家时一并处理");
  if (source == SkillSource::Plugin) return std::unexpected("插件技能随所在插件启停，请到 设置 → 插件 操作");
  std::vector<std::filesystem::path> roots;
  if (source == SkillSource::Workspace) {
    if (ws_root) roots.push_back(*ws_root / ".agents" / "skills");
  } else {
    roots.push_back(user_root_);
    if (home_root_) roots.push_back(*home_root_);
  }
  bool found = false;
  for (const auto& root : roots) {
    for (const auto& skill : scan_skill_root(root)) {
      if (skill.name == name && !skill.invalid) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return std::unexpected("技能「" + std::string(name) + "」不存在或无效，不可启停");
  const std::string key = skill_state_key(source, ws_root, name);
  if (auto saved = change_state([&](auto& state) { state[key] = enabled; }); !saved) return saved;
  notify_skills_changed();
  return {};
}

std::optional<std::string> user_skill_write_refusal(std::string_view action, std::string_view name) {
  if (action != "create" && action != "update")
    return "未知 action「" + std::string(action) + "」：只支持 create / update";
  if (!is_valid_skill_name(name)) return std::string("名称不合规：仅小写字母/数字/_/-，≤64");
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> SkillsHub::write_user_skill(std::string_view action,
                                                                              std::string_view name,
                                                                              std::string_view description,
                                                                              std::string_view body) {
  namespace chd = skills_hub_changes_detail;
  if (auto refused = user_skill_write_refusal(action, name)) return std::unexpected(std::move(*refused));
  const auto dir = user_root_ / std::string(name);
  std::error_code ec;
  if (action == "update") {
    if (!std::filesystem::is_directory(dir, ec))
      return std::unexpected("技能「" + std::string(name) +
                             "」在用户技能根不存在：新建用 action=create；若它在 ~/.agents 或工作空间，按 "
                             "create-skill 技能的分级改法处理");
  } else {
    if (chd::exists_here(dir))
      return std::unexpected("同名技能已存在：" + std::string(name) +
                             "（要改它用 action=update；覆盖前建议先 load_skill raw 读原文与用户确认）");
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
  }
  if (auto written = chd::write_plain(dir / "SKILL.md", chd::user_skill_text(name, description, body));
      !written)
    return std::unexpected(std::move(written.error()));
  notify_skills_changed();
  return dir;
}

}  // namespace agent::app
