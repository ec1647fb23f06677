// What the system-prompt builders read of the application, as plain lookups so that each service
// can be absent (and replaced in tests): workspaces, skills, personas, connectors, the clock. An
// empty member stands for a service the application lacks. system_prompt_inputs() fills them from
// the application's services.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/personas/team_profile.hpp"
#include "agent/app/turn/prompt_date_line.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class SessionStore;
class SkillsHub;

// A team found for a session, with the workspace it was looked up under.
using FoundTeam = std::pair<TeamProfile, std::optional<RegisteredWorkspaceRoot>>;

// The persona lookups the builders use; an empty member stands for a service the application lacks.
struct PromptPersonaLookups {
  // The session's persona binding; nothing for a session without one or a reference that does not parse.
  std::function<std::optional<PersonaStatus>(std::string_view session_id)> status;
  // The team `id` as the session sees it.
  std::function<AppResult<std::optional<FoundTeam>>(std::string_view session_id, std::string_view id)>
      find_team;
  // The members of the team that can run, in profile order.
  std::function<std::vector<ResolvedMember>(const TeamProfile& team,
                                            const std::optional<RegisteredWorkspaceRoot>& workspace)>
      team_members;
  // The expert `id`: with a root, the workspace's expert first and the user-level one when that finds
  // nothing or fails; without one, the user-level one. Empty: no expert registry.
  std::function<AppResult<std::optional<ExpertProfile>>(const std::optional<std::filesystem::path>& root,
                                                        std::string_view id)>
      find_expert;
};

// What the builders read of the application. Every member may be empty.
struct SystemPromptInputs {
  std::optional<std::string> base_prompt;          // the configured base prompt
  std::optional<std::filesystem::path> data_root;  // user rules under <data_root>/config; memory
  // The folder and the entry of the workspace the session is bound to; nothing on any failure.
  std::function<std::optional<std::filesystem::path>(std::string_view session_id)> session_workspace_root;
  std::function<std::optional<WorkspaceRef>(std::string_view session_id)> session_workspace_entry;
  // The registry's current workspace; empty without a registry.
  std::function<std::optional<WorkspaceRef>()> current_workspace;
  // The skills section for a root, an expert's skill list and the expert's id; empty without a hub.
  std::function<std::string(const std::optional<std::filesystem::path>& root,
                            const std::vector<std::string>& skills,
                            const std::optional<std::string>& expert_id)>
      skills_section;
  PromptPersonaLookups personas;
  // The `status` of the connector hub's first connector view with that name; nothing when the hub
  // lists no such connector. Empty: no connector hub.
  std::function<std::optional<base::Json>(std::string_view connector)> connector_status;
  LocalDateClock today;  // empty: the local clock
};

// The application's services the lookups are made from; each may be empty.
struct PromptServices {
  std::optional<std::string> base_prompt;
  std::optional<std::filesystem::path> data_root;
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<SkillsHub> skills;
  std::shared_ptr<const PersonaResolver> personas;
  std::shared_ptr<ExpertRegistry> experts;
  std::function<std::optional<base::Json>(std::string_view connector)> connector_status;
};

SystemPromptInputs system_prompt_inputs(PromptServices services);

}  // namespace agent::app
