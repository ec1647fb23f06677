// The team package: the exchange form that carries one user-level team between installations,
// {"format": "zel-expert-bundle/1", "type": "team", "profile", "experts", "files", "inlined_agents"}.
// Export makes it self-contained (members that refer to this machine's custom sub-agents become
// inline roles, referenced experts travel along); import resets model choices and installs the
// experts the machine lacks without touching the ones it has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"

namespace agent::app {

class AgentRegistry;

struct ImportedTeam {
  std::string id;
  std::vector<std::string> notes;  // in the order the events happened
};

// The package of the user-level team `id`: not_found "团队 '<id>'" when there is none, or the
// lookup's error.
AppResult<Json> export_team_bundle(const TeamRegistry& teams, std::string_view id,
                                   const ExpertRegistry& experts, const AgentRegistry& agents);

// Installs the package's missing experts, then writes its team at user level. Refuses a package of
// another format or type (before any expert is installed), one over 2 MiB as compact JSON, a profile
// that does not read ("包内团队档案无效：<why>") and, unless `overwrite`, a stored id ("DUPLICATE:<id>");
// experts installed before a refusal stay.
AppResult<ImportedTeam> import_team_bundle(const TeamRegistry& teams, const Json& package,
                                           const ExpertRegistry& experts, bool overwrite);

}  // namespace agent::app
