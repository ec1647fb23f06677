/*
 * Wraps the application's shared services in the plain lookups the prompt builders call. Nothing
 * is looked up here: each lambda asks its service when a builder calls it, and holds a shared_ptr
 * that keeps the service alive as long as the inputs. A null service leaves its lookup empty,
 * which is what the builders test for.
 */
#include "agent/app/turn/system_prompt_inputs.hpp"

#include "agent/app/sessions/session_store.hpp"
#include "agent/app/skills/skill_prompt.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"

namespace agent::app {

namespace fs = std::filesystem;

SystemPromptInputs system_prompt_inputs(PromptServices services) {
  SystemPromptInputs in;
  in.base_prompt = std::move(services.base_prompt);
  in.data_root = std::move(services.data_root);
  if (services.workspaces) {
    const auto registry = services.workspaces;
    in.current_workspace = [registry] { return registry->current_workspace(); };
    // These two lookups take both the registry and the store: with a registry alone only
    // current_workspace is filled, with a store alone none of the three.
    if (services.sessions) {
      const auto sessions = services.sessions;
      in.session_workspace_root = [registry, sessions](std::string_view id) -> std::optional<fs::path> {
        auto root = session_workspace_root(registry.get(), *sessions, id);
        // The error of a failed lookup is dropped here, so to a builder it looks the same as a
        // session without a workspace.
        if (!root) return std::nullopt;
        return std::move(*root);
      };
      in.session_workspace_entry = [registry, sessions](std::string_view id) {
        return session_workspace_entry(registry.get(), *sessions, id);
      };
    }
  }
  if (services.skills) {
    in.skills_section = [hub = services.skills](const std::optional<fs::path>& root,
                                                const std::vector<std::string>& skills,
                                                const std::optional<std::string>& expert_id) {
      return skills_prompt_section(*hub, root, skills, expert_id);
    };
  }
  if (services.personas) {
    const auto personas = services.personas;
    in.personas.status = [personas](std::string_view id) { return personas->session_persona_status(id); };
    in.personas.find_team = [personas](std::string_view session_id, std::string_view id) {
      return personas->find_team_for_session(session_id, id);
    };
    in.personas.team_members = [personas](const TeamProfile& team,
                                          const std::optional<RegisteredWorkspaceRoot>& workspace) {
      return personas->resolve_team_members(team, workspace);
    };
  }
  if (services.experts) {
    in.personas.find_expert = [experts = services.experts](const std::optional<fs::path>& root,
                                                           std::string_view id) {
      if (root) {
        auto found = expert_ws_lookup(*experts, *root, id);
        // Tests both that the call succeeded and that it found an expert. Otherwise the user-level
        // lookup below decides, and its error, if any, is the one returned.
        if (found && *found) return found;
      }
      return get_user_expert(*experts, id);
    };
  }
  in.connector_status = std::move(services.connector_status);
  return in;
}

}  // namespace agent::app
