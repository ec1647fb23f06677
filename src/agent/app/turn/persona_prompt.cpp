#include "agent/app/turn/persona_prompt.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/turn/system_prompt.hpp"
#include "base/utf8.hpp"

namespace agent::app::persona_prompt_detail {

namespace fs = std::filesystem;

constexpr std::string_view kRosterHeading = "\n\n【团队成员名册】（用 task 工具按 subagent_type 派发）：";
constexpr std::string_view kExpertToolNote =
    "\n（本会话可用工具以实际工具清单为准，上面能力清单中未列出的工具可能不适用。）";
constexpr std::string_view kConnectorsHeading = "\n\n【本专家依赖的连接器】";
constexpr std::string_view kConnectorsFooter =
    "\n用到缺失的连接器时，如实告知用户缺什么、怎么补，不要绕道硬做。";

std::string skills_text(const SystemPromptInputs& in, const std::optional<fs::path>& root,
                        const std::vector<std::string>& skills, const std::optional<std::string>& expert_id) {
  if (!in.skills_section) return {};
  return in.skills_section(root, skills, expert_id);
}

std::optional<std::string> team_prompt(const SystemPromptInputs& in, std::string_view session_id,
                                       std::string_view team_id, const std::optional<fs::path>& ws_root) {
  if (!in.personas.find_team) return std::nullopt;
  auto found = in.personas.find_team(session_id, team_id);
  if (!found || !*found) return std::nullopt;
  const auto& [team, workspace] = **found;
  const std::vector<ResolvedMember> members =
      in.personas.team_members ? in.personas.team_members(team, workspace) : std::vector<ResolvedMember>{};

  std::string out = team.leader.prompt;
  out += kRosterHeading;
  for (const auto& resolved : members) {
    const std::string& id = member_id(resolved.member);
    out += "\n- " + member_name(resolved.member) + " · " + member_title(resolved.member) + "（" + id +
           "）：" + member_agent_name(team.id, id);
  }
  std::string unavailable;
  for (const auto& member : team.members) {
    const std::string& id = member_id(member);
    const bool resolved = std::ranges::any_of(
        members, [&](const ResolvedMember& candidate) { return member_id(candidate.member) == id; });
    if (resolved) continue;
    if (!unavailable.empty()) unavailable += "、";
    unavailable += id;
  }
  if (!unavailable.empty()) out += "\n（以下成员当前不可用，本轮不可派发：" + unavailable + "）";
  if (!in.base_prompt) out += kPromptCommonBlock;
  out += skills_text(in, ws_root, {}, std::nullopt);
  const std::string_view disclaimer = base::trim_unicode_space(team.disclaimer);
  if (!disclaimer.empty()) {
    out += "\n\n免责声明：";
    out += disclaimer;
  }
  return out;
}

std::optional<std::string> expert_prompt(const SystemPromptInputs& in, std::string_view expert_id,
                                         PersonaLayer layer, const std::optional<fs::path>& ws_root) {
  if (!in.personas.find_expert) return std::nullopt;
  // A session bound to the user's expert is never given the workspace's expert of that id.
  auto found = in.personas.find_expert(layer == PersonaLayer::User ? std::nullopt : ws_root, expert_id);
  if (!found || !*found) return std::nullopt;
  const ExpertProfile& expert = **found;

  std::string out = expert.prompt;
  if (!in.base_prompt) {
    out += kPromptCommonBlock;
    out += kExpertToolNote;
  }
  if (!expert.connectors.empty()) {
    out += kConnectorsHeading;
    for (const auto& connector : expert.connectors) {
      std::optional<base::Json> status;
      if (in.connector_status) status = in.connector_status(connector);
      out += "\n- " + connector + "：" + connector_status_label(status);
    }
    out += kConnectorsFooter;
  }
  out += skills_text(in, ws_root, expert.skills, expert.id);
  return out;
}

}  // namespace agent::app::persona_prompt_detail

namespace agent::app {

namespace ppd = persona_prompt_detail;

std::string connector_status_label(const std::optional<base::Json>& status) {
  if (!status) return "未配置";
  if (!status->is_string()) return "连接失败";
  const auto& text = status->get_ref<const std::string&>();
  if (text == "connecting") return "连接中";
  if (text == "connected") return "已连接";
  if (text == "needs_auth") return "需要登录授权";
  if (text == "disabled") return "未启用";
  return "连接失败";
}

std::optional<std::string> build_persona_prompt(const SystemPromptInputs& in, std::string_view session_id,
                                                const std::optional<std::filesystem::path>& ws_root) {
  if (!in.personas.status) return std::nullopt;
  const auto status = in.personas.status(session_id);
  if (!status || status->missing) return std::nullopt;
  if (status->kind == PersonaKind::Team) return ppd::team_prompt(in, session_id, status->id, ws_root);
  return ppd::expert_prompt(in, status->id, status->layer, ws_root);
}

}  // namespace agent::app
