#include "agent/app/personas/team_package.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_package.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "base/json_writer.hpp"

namespace agent::app::team_package_detail {

constexpr std::string_view kTeamType = "team";

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

bool has_text(const Json& object, std::string_view key, std::string_view expected) {
  return object.is_object() && object.contains(key) && object.at(key).is_string() &&
         object.at(key).get_ref<const std::string&>() == expected;
}

bool is_builtin_agent(std::string_view name) {
  const auto builtins = builtin_subagent_profiles();
  return std::ranges::any_of(builtins, [name](const AgentSpec& spec) { return spec.name == name; });
}

// The custom sub-agent the member refers to, as an inline role ending in the delivery rules.
Member inlined(const Member::AgentRef& member, const AgentSpec& agent) {
  std::string prompt = agent.system_prompt;
  if (!member.brief.empty()) prompt += "\n\n" + member.brief;
  prompt += delivery_rules_text();
  return Member::Inline{member.id, member.name, member.title, std::move(prompt), agent.tools, agent.model};
}

}  // namespace agent::app::team_package_detail

namespace agent::app {

AppResult<Json> export_team_bundle(const TeamRegistry& teams, std::string_view id,
                                   const ExpertRegistry& experts, const AgentRegistry& agents) {
  using namespace team_package_detail;
  auto found = team_bundle_profile(teams, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(AppError{AppErrorKind::NotFound, "团队 '" + std::string(id) + "'"});
  TeamProfile profile = std::move(**found);

  Json inlined_agents = Json::array();
  for (auto& member : profile.members) {
    const auto* ref = std::get_if<Member::AgentRef>(&member);
    if (ref == nullptr || is_builtin_agent(ref->agent)) continue;
    if (auto agent = agents.find_custom_agent(ref->agent)) {
      inlined_agents.push_back(agent->name);
      member = inlined(*ref, *agent);
    }
  }
  Json packaged_experts = Json::array();
  for (const auto& member : profile.members) {
    const auto* ref = std::get_if<Member::ExpertRef>(&member);
    if (ref == nullptr) continue;
    if (auto expert = get_user_expert(experts, ref->expert); expert && *expert)
      packaged_experts.push_back(serialize_expert_profile(**expert));
  }

  Json out = Json::object();
  out["format"] = kBundleFormat;
  out["type"] = kTeamType;
  out["profile"] = serialize_team_profile(profile);
  out["experts"] = std::move(packaged_experts);
  out["files"] = Json::object();
  out["inlined_agents"] = std::move(inlined_agents);
  return out;
}

AppResult<ImportedTeam> import_team_bundle(const TeamRegistry& teams, const Json& package,
                                           const ExpertRegistry& experts, bool overwrite) {
  using namespace team_package_detail;
  if (!has_text(package, "format", kBundleFormat) || !has_text(package, "type", kTeamType))
    return std::unexpected(bad_request("不是有效的专家团包（format/type 不符）"));
  if (base::write_json_value(package).size() > kMaxExpertPackageBytes)
    return std::unexpected(bad_request("专家团包超过 2MB 上限"));

  ImportedTeam out;
  if (package.contains("experts") && package.at("experts").is_array()) {
    for (const auto& element : package.at("experts")) {
      auto expert = decode_expert_profile_value(element);
      if (!expert) continue;
      auto local = get_user_expert(experts, expert->id);
      if (!local) return std::unexpected(std::move(local.error()));
      if (*local) {
        out.notes.push_back("专家「" + expert->id + "」本机已有，沿用本机版本");
        continue;
      }
      if (save_expert_bundle(experts, std::nullopt, *expert))
        out.notes.push_back("随包专家「" + expert->id + "」已导入");
    }
  }

  auto profile = decode_team_profile_value(package.contains("profile") ? package.at("profile") : Json());
  if (!profile) return std::unexpected(bad_request("包内团队档案无效：" + profile.error().display()));
  if (profile->leader.model) {
    profile->leader.model.reset();
    out.notes.push_back("主理人专属模型已复位");
  }
  for (auto& member : profile->members) {
    auto* role = std::get_if<Member::Inline>(&member);
    if (role == nullptr || !role->model) continue;
    role->model.reset();
    out.notes.push_back("成员「" + role->id + "」专属模型已复位");
  }
  if (!overwrite) {
    auto stored = team_bundle_profile(teams, profile->id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::unexpected(bad_request("DUPLICATE:" + profile->id));
  }
  if (auto written = write_team_bundle(teams, std::nullopt, *profile); !written)
    return std::unexpected(std::move(written.error()));
  out.id = profile->id;
  return out;
}

}  // namespace agent::app
