// A team as a bundle directory: the manifest of type "team" (with the leader's charter named under
// "leader"), the header `meta.json`, and one charter per person under `agents/`: the leader's holds
// the team charter, each member's its shape (an inline role's prompt and tools, or the expert or
// sub-agent it refers to).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/team_registry.hpp"

namespace agent::app {

// Reads `<teams_dir>/<id>` without validating it; the id is the directory name, whatever the bundle
// says. The first failure's reason is the answer: the manifest or header missing or not JSON,
// "不是专家团包清单（format/type 不符）", "包清单缺主理人引用", or a charter unreadable.
std::expected<TeamProfile, std::string> parse_team_dir(const std::filesystem::path& teams_dir,
                                                       std::string_view id);

// The file names under `agents/` of a team's members, in order: "<id>.md" for each member id, the id
// made fit for a file name and, where it meets the leader's stem or a name before it, the first of
// "<id>-2.md", "<id>-3.md", ... that is free. The bundle writer names the members' files with it.
std::vector<std::string> member_file_names(const std::vector<std::string>& member_ids,
                                           std::string_view leader_stem);

// Validates the profile (bad_request with the message, nothing written) and writes its bundle into
// `<workspace root>/.agents/teams/<id>` when a workspace root is given, else into `<root>/<id>`,
// over an existing bundle of that id. Stale charters are pruned; other files stay.
AppResult<void> write_team_bundle(const TeamRegistry& registry,
                                  const std::optional<std::filesystem::path>& workspace_root,
                                  const TeamProfile& profile);

// One element of the save_team tool's "members" array at `position` (counted from 0): a member of
// the shape "mode" names ("inline", "expert" or "agent" exactly), or none when the mode is missing
// or another word or a required text is missing. Texts are trimmed; an inline member without tools
// (or with tools that do not read) gets all tools and never a model; a member without an id takes
// "m<position + 1>" (inline) or the expert id or sub-agent name it refers to.
std::optional<Member> member_from_json(const Json& value, std::size_t position);

}  // namespace agent::app
