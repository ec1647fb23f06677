// The quick file finder of a workspace. An empty query lists the workspace's top level; any other
// query walks the tree (links reported, never entered; ignored folders pruned whole) and ranks each
// matching path: exact paths and names first, loose in-order matches last, shorter paths before
// longer ones in the same rank. The walk stops after 100 000 entries or 250 ms, whichever comes
// first, and ranks what it found until then.
//
// Blocks on the file system; runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/core/workspace_listing.hpp"

namespace agent::app {

class WorkspaceRegistry;

inline constexpr std::size_t kSearchMaxEntries = 100000;
inline constexpr std::chrono::milliseconds kSearchMaxTime{250};

struct SearchBounds {
  std::size_t max_entries = kSearchMaxEntries;
  std::chrono::steady_clock::duration max_time = kSearchMaxTime;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// How a ranked walk ended.
struct SearchReport {
  std::size_t scored = 0;  // entries that reached the score
  bool entry_bound = false;
  bool time_bound = false;
};

// .hg, .git, .svn, dist, build, .next, .venv, target, __pycache__, node_modules (case-sensitive).
bool is_ignored_name(std::string_view name);
// Whether any component of the path is an ignored name.
bool is_ignored_dir(const std::filesystem::path& path);

// The score of a candidate's lower-cased relative path and name against the lower-cased query;
// nothing when it does not match.
std::optional<int> search_score(std::string_view query, std::string_view rel, std::string_view name);

// At most `limit` (at least 1) results. Io only for the top-level listing of an empty query.
AppResult<std::vector<WorkspaceFile>> search_workspace_tree(const std::filesystem::path& root,
                                                            std::string_view query, std::size_t limit,
                                                            const SearchBounds& bounds = {},
                                                            SearchReport* report = nullptr);

// In the workspace `id` when registered, else in the current workspace; empty when there is none.
AppResult<std::vector<WorkspaceFile>> search_workspace_files_in(const WorkspaceRegistry& registry,
                                                                std::optional<std::string_view> id,
                                                                std::string_view query, std::size_t limit);

}  // namespace agent::app
