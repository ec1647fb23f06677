// A data root with the user experts and teams directories, an agent registry and builders of
// small team profiles, shared by the team tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "expert_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::team_rig {

namespace fs = std::filesystem;

using expert_rig::parse;
using expert_rig::tree;
using test_support::read_file;
using test_support::write_file;

// Resolves without any registry, since the role is written into the member itself. The id runs
// through the texts, so inline_member("a") has the name "名a", the title "头衔a" and the prompt "做
// a", which the runtime tests expect word for word.
inline Member inline_member(std::string id, std::optional<std::string> model = std::nullopt) {
  // The id is used four times, so it is copied here and not moved.
  return Member::Inline{
      id, "名" + id, "头衔" + id, "做 " + id, ToolSelection{ToolSelection::All{}}, std::move(model)};
}

// Only names the expert; whether the member resolves depends on that expert having been saved in a
// layer the team can see.
inline Member expert_member(std::string id, std::string expert, std::string brief = {}) {
  return Member::ExpertRef{std::move(id), std::move(expert), "专家成员", "顾问", std::move(brief)};
}

inline Member agent_member(std::string id, std::string agent, std::string brief = {}) {
  return Member::AgentRef{std::move(id), std::move(agent), "代理成员", "执行", std::move(brief)};
}

// Fields not set here keep the defaults of TeamProfile. The leader has no model, so a test of the
// leader's model sets one before saving.
inline TeamProfile team(std::string id, std::vector<Member> members) {
  TeamProfile out;
  out.id = std::move(id);
  out.name = "增长团";
  out.leader = TeamLeader{"老王", "主理人", std::nullopt, "先拆解再派单"};
  out.members = std::move(members);
  return out;
}

inline ExpertProfile expert(std::string id) {
  ExpertProfile out;
  out.id = std::move(id);
  out.name = "分析师";
  out.prompt = "你是分析师";
  return out;
}

// Tools, model and group all differ from an inline member's, so a test can tell which of them a
// member agent takes over: the model arrives, the group "g1" does not.
inline AgentSpec custom_agent(std::string name, std::string prompt = "custom prompt") {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.title = "自定义";
  spec.system_prompt = std::move(prompt);
  spec.tools = ToolSelection{ToolSelection::Allow{{"fs_read"}}};
  spec.model = "m-custom";
  spec.mcp_groups = {"g1"};
  return spec;
}

// The accessors by reference serve direct calls, and the _ptr ones share ownership with services
// that keep the registries.
class TeamRig {
 public:
  TeamRig()
      : experts_(std::make_shared<ExpertRegistry>(dir_.path() / "experts")),
        teams_(std::make_shared<TeamRegistry>(dir_.path() / "teams")),
        agents_(load_agents_file(dir_.path())) {}

  const fs::path& root() const { return dir_.path(); }
  ExpertRegistry& experts() { return *experts_; }
  TeamRegistry& teams() { return *teams_; }
  AgentRegistry& agents() { return *agents_; }
  std::shared_ptr<ExpertRegistry> experts_ptr() { return experts_; }
  std::shared_ptr<TeamRegistry> teams_ptr() { return teams_; }
  std::shared_ptr<AgentRegistry> agents_ptr() { return agents_; }

  // Without a workspace the profile goes to the user's directory. A failed write throws, so the
  // test ends here and not later on a puzzling mismatch.
  void save(const TeamProfile& profile, const std::optional<fs::path>& ws = std::nullopt) {
    auto written = write_team_bundle(*teams_, ws, profile);
    if (!written) throw std::runtime_error(written.error().text);
  }
  void save(const ExpertProfile& profile, const std::optional<fs::path>& ws = std::nullopt) {
    auto written = save_expert_bundle(*experts_, ws, profile);
    if (!written) throw std::runtime_error(written.error().text);
  }
  // A registered workspace folder under the data root, given to both registries.
  RegisteredWorkspaceRoot add_workspace(const std::string& name) {
    const fs::path path = dir_.path() / name;
    fs::create_directories(path);
    // The folder must exist by now, as fs::canonical throws on a missing path.
    RegisteredWorkspaceRoot root{fs::canonical(path).string(), path};
    // Starts from the roots already set, so a second workspace joins the first. Both registries
    // then get the same list in the same order.
    auto roots = teams_->ws_roots();
    roots.push_back(root);
    teams_->set_ws_roots(roots);
    experts_->set_ws_roots(roots);
    return root;
  }

 private:
  // Declared first because members are initialised in this order and the three others take their
  // paths from it.
  test_support::TempDir dir_;
  std::shared_ptr<ExpertRegistry> experts_;
  std::shared_ptr<TeamRegistry> teams_;
  std::shared_ptr<AgentRegistry> agents_;
};

}  // namespace agent::app::team_rig
