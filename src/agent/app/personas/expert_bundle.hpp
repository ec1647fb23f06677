// An expert as a bundle directory: the manifest of type "expert" whose profile object holds the
// fields the header does not, the header `meta.json`, and one charter `agents/<stem>.md` holding
// the persona prompt. Skills a package carried live beside them under `skills/` and are never
// touched by the writer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_profile.hpp"
#include "agent/app/personas/expert_registry.hpp"

namespace agent::app {

// Lower-case ASCII letters, digits and "_" stay, every other character becomes "-"; "expert" when
// the result is empty. A valid id maps to itself.
std::string expert_skill_dir_name(std::string_view name);

// Reads `<parent>/<id>` as an expert bundle, leniently about types (a text that is absent or not a
// string reads as empty, non-string list items are skipped, a malformed tool selection or memory
// scope reads as none). The profile is not checked. The first failure's reason is the answer:
// the manifest or header missing or not JSON, "不是专家包清单（format/type 不符）",
// "包清单 agents 引用为空", or the charter unreadable.
std::expected<ExpertProfile, std::string> read_expert_bundle_dir(const std::filesystem::path& parent,
                                                                 std::string_view id);

// Checks the profile (bad_request with the check's message, nothing written) and writes its bundle
// into `<workspace root>/.agents/experts/<id>` when a workspace root is given, else into
// `<registry root>/<id>`. The charter is the prompt with a final line feed; stale charters are
// pruned.
AppResult<void> save_expert_bundle(const ExpertRegistry& registry,
                                   const std::optional<std::filesystem::path>& workspace_root,
                                   const ExpertProfile& profile);

}  // namespace agent::app
