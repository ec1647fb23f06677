/*
 * Answers a blank query by reading one directory level, and other queries by a bounded walk that
 * scores, sorts and then cuts. search_workspace_files_in picks the root and hands it to
 * search_workspace_tree, which lower-cases the query once and each path as it comes, then asks
 * search_score for a rank. The results keep their original case, since the lower-cased copies
 * serve only the comparison. No state outlives a call: clock and limits come in through
 * SearchBounds, and SearchReport tells which bound ended the walk.
 */
#include "agent/app/workspaces/workspace_search.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "agent/app/core/service_orders.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/tools/dir_walk.hpp"
#include "base/os_error.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_search_detail {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kIgnoredNames = {
    ".hg", ".git", ".svn", "dist", "build", ".next", ".venv", "target", "__pycache__", "node_modules",
};

// The code points of UTF-8 text; a stray byte counts as one of its own.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, length] = base::utf8_detail::decode_at(text, pos);
    // A stray byte is mapped into the low surrogates, which well-formed UTF-8 never encodes, so it
    // matches only the same stray byte: 0xFF becomes 0xDCFF.
    out.push_back(length == 0 ? static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[pos])) : cp);
    pos += length == 0 ? 1 : length;
  }
  return out;
}

// Whether the characters of `query` occur in `rel` in order (both lower-cased already).
bool in_order(std::string_view query, std::string_view rel) {
  const auto wanted = code_points(query);
  const auto have = code_points(rel);
  std::size_t at = 0;
  // Taking the earliest match for each character leaves the longest rest for the next, so no
  // backtracking is needed: "wsr" is found in "ws_search", while "rws" fails because no w follows
  // the r.
  for (char32_t c : wanted) {
    while (at < have.size() && have[at] != c) ++at;
    if (at == have.size()) return false;
    ++at;
  }
  return true;
}

struct Candidate {
  int score = 0;
  WorkspaceFile file;
};

// The top level of the root, unranked: directories first, then by lower-cased path.
AppResult<std::vector<WorkspaceFile>> quick_listing(const fs::path& root, std::size_t limit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::Io, base::os_error_text(ec.value())});
  std::vector<WorkspaceFile> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    WorkspaceFile file;
    file.name = display_path(it->path().filename());
    file.path = file.name;
    std::error_code kind_ec;
    // is_directory follows links, so a link to a directory is a "dir" here, whereas the ranked
    // walk reports it as a "file".
    file.type = fs::is_directory(it->path(), kind_ec) ? "dir" : "file";
    files.push_back(std::move(file));
    // The cut falls in directory order, before the sort. The entry is stored before this test, so
    // the limit must be at least 1, which search_workspace_tree ensures.
    if (files.size() >= limit) break;
  }
  // A failed increment also yields the end iterator, so only ec tells a broken listing from a
  // finished one.
  if (ec) return std::unexpected(AppError{AppErrorKind::Io, base::os_error_text(ec.value())});
  std::stable_sort(files.begin(), files.end(), sort_key_less_a);
  return files;
}

}  // namespace workspace_search_detail

namespace wsd = workspace_search_detail;
namespace fs = std::filesystem;

bool is_ignored_name(std::string_view name) {
  return std::find(wsd::kIgnoredNames.begin(), wsd::kIgnoredNames.end(), name) != wsd::kIgnoredNames.end();
}

// Compares whole components: "a/build/b" is ignored, "a/builder" is not.
bool is_ignored_dir(const fs::path& path) {
  for (const auto& part : path) {
    if (is_ignored_name(part.native())) return true;
  }
  return false;
}

// The tests run from strict to loose, and their order matters: an exact name would also pass the
// prefix and substring tests of the name. Ranks lie at least 100 apart and length costs at most
// 50, so a long path never falls below a looser rank.
std::optional<int> search_score(std::string_view query, std::string_view rel, std::string_view name) {
  int base_score = 0;
  if (rel == query) {
    base_score = 1200;
  } else if (name == query) {
    base_score = 1000;
  } else if (name.starts_with(query)) {
    base_score = 900;
  } else if (rel.starts_with(query)) {
    base_score = 800;
  } else if (name.find(query) != std::string_view::npos) {
    base_score = 700;
  } else if (rel.find(query) != std::string_view::npos) {
    base_score = 600;
  } else if (wsd::in_order(query, rel)) {
    base_score = 300;
  } else {
    return std::nullopt;
  }
  // About one point per 20 bytes of path, at most 50.
  const auto length = static_cast<long>(std::min<std::size_t>(rel.size(), 1000));
  // With 45 bytes the cost is 45 * 3277 / 65536 = 2, so rank 900 gives 898; the cap of 1000 bytes
  // gives 50.
  return base_score - static_cast<int>(length * 3277 / 65536);
}

AppResult<std::vector<WorkspaceFile>> search_workspace_tree(const fs::path& root, std::string_view query,
                                                            std::size_t limit, const SearchBounds& bounds,
                                                            SearchReport* report) {
  SearchReport local_report;
  SearchReport& ended = report ? *report : local_report;
  // Cleared first, so a report reused by the caller holds nothing of an earlier search; a blank
  // query leaves it at zero.
  ended = {};
  limit = std::max<std::size_t>(limit, 1);
  const std::string_view trimmed = base::trim_unicode_space(query);
  if (trimmed.empty()) return wsd::quick_listing(root, limit);

  const std::string q = base::lower_full(trimmed);
  const auto started = bounds.now();
  std::vector<wsd::Candidate> candidates;
  // Every path below a root that lies in an ignored folder has that component too.
  if (is_ignored_dir(root)) return std::vector<WorkspaceFile>{};

  tools::WalkOptions options;
  options.follow_links = false;
  options.prune_dir = [](const std::string& name) { return is_ignored_name(name); };
  tools::DirWalk walk(root.string(), std::move(options));
  std::size_t counted = 0;
  while (auto item = walk.next()) {
    const auto* entry = std::get_if<tools::WalkEntry>(&*item);
    if (entry == nullptr || entry->relative.empty()) continue;  // unreadable entries, and the root
    // Looks at the name alone, so a plain file called "build" is dropped too, and does not use up
    // the entry count.
    if (is_ignored_name(entry->name())) continue;
    // With max_entries 2, the third entry sets entry_bound and two have been scored. Candidates
    // found before either bound are still ranked and returned.
    if (++counted > bounds.max_entries) {
      ended.entry_bound = true;
      break;
    }
    if (bounds.now() - started > bounds.max_time) {
      ended.time_bound = true;
      break;
    }
    ++ended.scored;
    const std::string rel = tools::walk_path_text(entry->relative);
    const std::string name = tools::walk_path_text(entry->name());
    const std::string rel_lower = base::lower_full(rel);
    const std::string name_lower = base::lower_full(name);
    auto score = search_score(q, rel_lower, name_lower);
    if (!score) continue;
    const bool is_dir = entry->is_dir && !entry->is_link;
    candidates.push_back(
        wsd::Candidate{*score, WorkspaceFile{name.empty() ? rel : name, rel, is_dir ? "dir" : "file"}});
  }
  // Sorting comes before the cut to the limit, so the best matches survive wherever the walk met
  // them; equal scores fall back to path order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const wsd::Candidate& a, const wsd::Candidate& b) {
                     if (a.score != b.score) return a.score > b.score;
                     return a.file.path < b.file.path;
                   });
  std::vector<WorkspaceFile> out;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i)
    out.push_back(std::move(candidates[i].file));
  return out;
}

AppResult<std::vector<WorkspaceFile>> search_workspace_files_in(const WorkspaceRegistry& registry,
                                                                std::optional<std::string_view> id,
                                                                std::string_view query, std::size_t limit) {
  // An id that is not registered is no error: it falls through to the current workspace, as a
  // missing id does.
  std::optional<fs::path> root = id ? registry.workspace_root_of(*id) : std::nullopt;
  if (!root) root = registry.current_workspace_path();
  if (!root) return std::vector<WorkspaceFile>{};
  return search_workspace_tree(*root, query, limit);
}

}  // namespace agent::app
