/*
 * Turns the stored teams into sub-agent definitions and hands the full set to the agent registry.
 * team_registry_refresh walks the listed teams, reads each usable one again, resolves its members,
 * builds one definition per member and stamps it with the team's workspace. The set is collected
 * in a local list and installed by a single call at the end, so a team skipped on the way does not
 * disturb the others.
 */
#include "agent/app/personas/team_runtime.hpp"

#include "agent/app/models/agent_registry.hpp"

namespace agent::app::team_runtime_detail {

constexpr std::string_view kDeliveryRules =
    "\n\n交付约定：独立完成被交办的事，不要反问派单方；结论在前，直接给出结果、数据与产出；不要写「任务已完成"
    "」之类的"
    "状态语（完成状态由系统另行呈现）；引用数据注明出处；长产出先落文件，回复里只给摘要与文件路径。";

// An empty brief adds nothing, so the prompt gets no stray blank lines.
void append_brief(std::string& prompt, const std::string& brief) {
  if (brief.empty()) return;
  prompt += "\n\n";
  prompt += brief;
}

// Expects at least one name; the caller tests for that. Skills "a" and "b" give a paragraph that
// starts "挂载技能：a、b——".
std::string skills_line(const std::vector<std::string>& skills) {
  std::string line = "\n\n挂载技能：";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i > 0) line += "、";
    line += skills[i];
  }
  line += "——用到时先调 load_skill 工具按名加载正文，再严格按正文执行。";
  return line;
}

}  // namespace agent::app::team_runtime_detail

namespace agent::app {

std::string_view delivery_rules_text() { return team_runtime_detail::kDeliveryRules; }

// Team "growth" and member "writer" give "growth__writer". The workspace is not part of the name,
// so equal team and member ids under two roots give equal names, told apart by `ws`.
std::string member_agent_name(std::string_view team_id, std::string_view member_id) {
  return std::string(team_id) + "__" + std::string(member_id);
}

AgentSpec build_member_agent_spec(std::string_view team_id, const Member& member, const ExpertProfile* expert,
                                  const AgentSpec* agent) {
  using namespace team_runtime_detail;
  AgentSpec spec;
  spec.name = member_agent_name(team_id, member_id(member));
  spec.title = team_member_label(member);
  spec.description = member_title(member) + "（专家团成员）";
  // Starting values for a reference that could not be resolved; the branches below overwrite what
  // the member's shape supplies.
  spec.tools = ToolSelection{ToolSelection::All{}};
  spec.enabled = true;
  spec.task_grant = false;
  spec.builtin = false;
  if (const auto* m = std::get_if<Member::Inline>(&member)) {
    spec.tools = m->tools;
    spec.model = m->model;
    spec.system_prompt = m->prompt;
  } else if (const auto* e = std::get_if<Member::ExpertRef>(&member)) {
    if (expert != nullptr) {
      // An expert without its own tool selection keeps the default of all tools. No model is taken
      // from an expert, so the definition's model stays unset.
      if (expert->tools) spec.tools = *expert->tools;
      spec.system_prompt = expert->prompt;
      spec.mcp_groups = expert->connectors;
    }
    // The order of the prompt is fixed: the expert's text, the team brief, the skills line, then
    // the delivery rules. The brief is added even when the expert was not found.
    append_brief(spec.system_prompt, e->brief);
    if (expert != nullptr && !expert->skills.empty()) spec.system_prompt += skills_line(expert->skills);
  } else if (const auto* a = std::get_if<Member::AgentRef>(&member)) {
    if (agent != nullptr) {
      spec.tools = agent->tools;
      spec.model = agent->model;
      spec.system_prompt = agent->system_prompt;
    }
    append_brief(spec.system_prompt, a->brief);
  }
  spec.system_prompt += kDeliveryRules;
  return spec;
}

std::vector<AgentSpec> team_member_agent_specs(const TeamProfile& team,
                                               const std::vector<ResolvedMember>& members,
                                               const AgentRegistry* agents) {
  std::vector<AgentSpec> out;
  out.reserve(members.size());
  for (const auto& resolved : members) {
    std::optional<AgentSpec> agent;
    if (const auto* a = std::get_if<Member::AgentRef>(&resolved.member); a != nullptr && agents != nullptr) {
      for (auto& spec : agents->agent_specs_snapshot()) {
        if (spec.name == a->agent) {
          agent = std::move(spec);
          break;
        }
      }
    }
    // Both pointers refer to objects that outlive the call; null stands for a reference that was
    // not resolved.
    out.push_back(build_member_agent_spec(
        team.id, resolved.member, resolved.expert ? &*resolved.expert : nullptr, agent ? &*agent : nullptr));
  }
  return out;
}

void stamp_team_workspace(std::vector<AgentSpec> specs, const std::optional<std::string>& workspace,
                          std::vector<AgentSpec>& runtime_team) {
  for (auto& spec : specs) {
    spec.ws = workspace;
    runtime_team.push_back(std::move(spec));
  }
}

void team_registry_refresh(const TeamRegistry* teams, const ExpertRegistry* experts, AgentRegistry* agents) {
  if (agents == nullptr) return;
  std::vector<AgentSpec> runtime_team;
  if (teams != nullptr) {
    for (const auto& entry : list_teams_all_roots(*teams)) {
      if (entry.view.invalid) continue;
      const std::string& id = entry.view.profile.id;
      auto profile = entry.workspace ? read_team_bundle(*teams, entry.workspace->root, id)
                                     : team_bundle_profile(*teams, id);
      // Tests twice: the read may fail, or succeed without a profile if the directory has gone
      // since the listing.
      if (!profile || !*profile) continue;
      const auto members = resolve_team_members(experts, agents, **profile, entry.workspace);
      std::optional<std::string> workspace;
      // Files are read through the workspace's root, but the definitions carry its canonical text,
      // the same field find_team_entry compares.
      if (entry.workspace) workspace = entry.workspace->canonical;
      stamp_team_workspace(team_member_agent_specs(**profile, members, agents), workspace, runtime_team);
    }
  }
  // Runs even when the list is empty, which is how definitions of removed teams disappear.
  agents->set_runtime_team_agents(std::move(runtime_team));
}

}  // namespace agent::app
