// Small ordering rules and lookups that the agent application's service methods apply to the
// records they store or answer: reasoning levels, workspace listings, enabled models and registered
// workspace directories.
//
// The three orders are strict sorts-before predicates for a stable sort: records equal under them
// keep the order in which they came.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "agent/app/core/workspace_listing.hpp"
#include "agent/model/providers_file.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// "low" < "high" < "max" < every other text (all equal), compared byte for byte.
bool level_less(std::string_view a, std::string_view b);

// By `type` in byte order ("dir" before "file"), then by the full Unicode lower-case mapping of
// `path` (a) or `name` (b) in byte order.
bool sort_key_less_a(const WorkspaceFile& a, const WorkspaceFile& b);
bool sort_key_less_b(const WorkspaceDirEntry& a, const WorkspaceDirEntry& b);

// Whether an enabled entry has exactly this id.
bool has_enabled_model(std::span<const ModelEntry> models, std::string_view id);

// The `path` of one element of the workspace listing, when it names a directory (links followed);
// none for anything else.
std::optional<std::filesystem::path> existing_workspace_dir(const base::Json& element);

}  // namespace agent::app
