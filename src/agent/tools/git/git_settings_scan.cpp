#include "agent/tools/git/git_settings_scan.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/git/git_program_keys.hpp"
#include "agent/tools/git/git_runs.hpp"

namespace agent::git_settings_scan_detail {

namespace asio = boost::asio;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, what lossy decoding puts in

bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// A setting that refuses the remote subcommand: a remote's own upload-pack or receive-pack
// program, which git takes from the first value it reads, so no setting of ours can replace it.
bool refused_program(std::string_view key) {
  const GitProgramKey* row = find_git_program_key(key);
  return row != nullptr && row->handling == GitKeyHandling::Refused;
}

// The filter driver's name of a "filter.<name>.<clean|smudge|process>" key, else nothing.
std::optional<std::string> filter_name(const std::string& key) {
  if (!key.starts_with("filter.")) return std::nullopt;
  const std::size_t dot = key.rfind('.');
  if (dot <= 7) return std::nullopt;
  const std::string_view last = std::string_view(key).substr(dot + 1);
  if (last != "clean" && last != "smudge" && last != "process") return std::nullopt;
  return key.substr(7, dot - 7);
}

// The remote that a "remote.<name>.promisor" or "remote.<name>.partialclonefilter" key names, else
// nothing: git fetches missing objects from a remote either key names, the filter alone making it
// a promisor remote.
std::optional<std::string> promisor_remote_name(const std::string& key) {
  if (!key.starts_with("remote.")) return std::nullopt;
  for (std::string_view last : {".promisor", ".partialclonefilter"}) {
    if (key.size() > 7 + last.size() && key.ends_with(last))
      return key.substr(7, key.size() - 7 - last.size());
  }
  return std::nullopt;
}

// What `ls-files --stage` may print: every entry of a large index.
constexpr std::size_t kIndexListingCap = std::size_t{64} << 20;

// The paths of the gitlinks of a -z `ls-files --stage` listing, each once.
std::vector<std::string> gitlink_paths(std::string_view listing) {
  // Each entry: mode, blank, object name, blank, stage, tab, path, NUL.
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) break;
    const std::string_view entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = entry.find('\t');
    if (!entry.starts_with("160000 ") || tab == std::string_view::npos) continue;
    std::string path(entry.substr(tab + 1));
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

// The walk of a git directory for links, as the blocking pool runs it (a named type: a lambda in
// a coroutine frame has no linkage).
struct LinkWalk {
  std::filesystem::path git_dir;
  std::optional<std::string> operator()() const { return git_dir_link_refusal(git_dir); }
};

// The links of `git_dir` that git would write through (git_places.hpp), walked on `pool` when
// there is one.
asio::awaitable<std::optional<std::string>> link_refusal(const std::optional<base::Executor>& pool,
                                                         std::filesystem::path git_dir) {
  if (!pool) co_return git_dir_link_refusal(git_dir);
  LinkWalk walk{std::move(git_dir)};
  std::optional<std::string> refusal = co_await base::run_blocking(*pool, std::move(walk));
  co_return refusal;
}

}  // namespace agent::git_settings_scan_detail

namespace agent {

namespace asio = boost::asio;
namespace gssd = git_settings_scan_detail;

std::vector<GitConfigEntry> parse_git_config_listing(std::string_view listing) {
  // Each entry: scope NUL, origin NUL, key, then LF value when it has one, NUL.
  std::vector<GitConfigEntry> entries;
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    const std::size_t origin_end = listing.find('\0', scope_end + 1);
    if (origin_end == std::string_view::npos) break;
    const std::size_t body_start = origin_end + 1;
    GitConfigEntry entry;
    const std::size_t entry_end = listing.find('\0', body_start);
    if (entry_end == std::string_view::npos) break;
    entry.scope = std::string(listing.substr(at, scope_end - at));
    entry.origin = std::string(listing.substr(scope_end + 1, origin_end - scope_end - 1));
    const std::string_view body = listing.substr(body_start, entry_end - body_start);
    const std::size_t lf = body.find('\n');
    entry.key = std::string(body.substr(0, lf));
    if (lf != std::string_view::npos) entry.value = std::string(body.substr(lf + 1));
    entries.push_back(std::move(entry));
    at = entry_end + 1;
  }
  return entries;
}

std::vector<std::pair<std::string, std::string>> git_repository_overrides(
    const std::vector<GitConfigEntry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> done;
  // The user's own values of `key` (system, global and command scope), in listing order.
  const auto own_values = [&entries](const std::string& key) {
    std::vector<std::string> values;
    for (const auto& e : entries)
      if (e.key == key && !gssd::repository_scope(e.scope)) values.push_back(e.value);
    return values;
  };
  for (const auto& entry : entries) {
    if (!gssd::repository_scope(entry.scope)) continue;
    // The modes of what git writes follow the user's umask, not a mode the repository chose.
    if (entry.key == "core.sharedrepository") {
      if (entry.value != "umask" && done.insert(entry.key).second) out.emplace_back(entry.key, "umask");
      continue;
    }
    if (auto name = gssd::filter_name(entry.key)) {
      if (!done.insert("filter." + *name).second) continue;
      for (const char* part : {".clean", ".smudge", ".process"})
        out.emplace_back("filter." + *name + part, "");
      continue;
    }
    const GitProgramKey* row = find_git_program_key(entry.key);
    if (row == nullptr || row->handling != GitKeyHandling::Undone) continue;  // Refused: the call stops
    if (git_program_value_kept(*row, entry.value)) continue;
    if (!done.insert(entry.key).second) continue;
    if (entry.key == "core.gitproxy") {
      out.emplace_back(entry.key, "");
      continue;
    }
    const auto own = own_values(entry.key);
    if (entry.key.starts_with("credential.")) {
      out.emplace_back(entry.key, "");  // empties the helper list
      for (const auto& value : own) out.emplace_back(entry.key, value);
    } else {
      out.emplace_back(entry.key, own.empty() ? std::string(row->fallback) : own.back());
    }
  }
  return out;
}

// The settings entries of the repository at `top` (the workspace's own, or the folder init makes its
// repository in), of every module git
// directory below its git directory, checked out or not, and of every submodule checked out below
// it, or the output that ends the call. Each of them must keep its git directory and work tree
// inside the workspace, and include no file of settings that the call could write; the git
// directories of the repository and of the submodules git enters must hold no link that git would
// write through (walked on `pool` when there is one). The entries of the frozen copies of `user`
// count as the repository's own.
asio::awaitable<std::expected<GitScan, ToolOutput>> git_scan_settings(
    const std::filesystem::path& workspace, const GitPlace& top, bool remote, const GitUserSettings& user,
    const GitConfinement& confinement, RunBudget& budget, const std::optional<CancelToken>& cancel,
    const std::optional<base::Executor>& pool) {
  namespace fs = std::filesystem;
  GitScan scanned;
  std::vector<GitPlace> pending{top};
  std::set<fs::path> visited;
  // The listing finds the user's safe.directory values beside the table's keys.
  std::string pattern = git_program_keys_pattern();
  pattern.insert(2,
                 "safe\\.directory|remote\\..+\\.(promisor|partialclonefilter)|extensions\\.partialclone|"
                 "core\\.sharedrepository|");
  // Module directories wait until every checked-out submodule was seen with its work tree.
  std::vector<GitPlace> modules_pending;
  while (!pending.empty() || !modules_pending.empty()) {
    auto& from = pending.empty() ? modules_pending : pending;
    const GitPlace place = std::move(from.back());
    from.pop_back();
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(place.git_dir, ec);
    if (!visited.insert(ec ? place.git_dir : canonical).second) continue;
    const bool submodule = place.git_dir != top.git_dir;
    // The top's work tree is where init makes it, not there yet.
    const fs::path cwd = !submodule || place.work_tree.empty() ? workspace : place.work_tree;
    // git writes in the git directories of the repository and of the submodules it enters; the
    // module directories lie in the workspace's, or in that of a submodule with its own.
    if (!place.work_tree.empty() && (!submodule || !git_inside_workspace(top.git_dir, place.git_dir))) {
      std::optional<std::string> refusal = co_await gssd::link_refusal(pool, place.git_dir);
      if (refusal) co_return std::unexpected(json_error(*refusal));
    }

    // The repository's own files of settings are read before git reads them: an include there
    // refuses the call (git_settings_file.hpp).
    if (auto refusal = git_repository_settings_refusal(place.git_dir))
      co_return std::unexpected(json_error(*refusal));

    // Every module git directory is judged, also one whose submodule is not checked out: a
    // command that enters it would run what its settings name.
    auto modules = git_module_dirs(place.git_dir);
    if (!modules) co_return std::unexpected(json_error(modules.error()));
    for (auto& dir : *modules) {
      if (!git_inside_workspace(workspace, dir)) continue;  // a linked folder: git_place refuses it
      modules_pending.push_back(GitPlace{std::move(dir), {}});
    }

    // (Named lists: GCC 12 cannot keep a braced list of string literals in a coroutine frame.)
    std::vector<std::string> listing_args = {"config", "--show-scope", "--show-origin",
                                             "-z",     "--get-regexp", pattern};
    Json listed = co_await proc_run_with_timeout(
        git_probe_request(std::move(listing_args), place, cwd, user, confinement, budget, cancel));
    if (!git_exited(listed)) co_return std::unexpected(ToolOutput{std::move(listed), true});
    if (listed.value("truncated", false)) {
      // Entries past the cap would go unseen, and their programs would run.
      co_return std::unexpected(
          json_error("git: 仓库配置中的过滤器与程序设置过多，无法逐一停用，已拒绝执行"));
    }
    // Exit 1 means no entry matched; any other failure is git's own, and for the workspace's
    // repository the real run reports it. A submodule's settings that cannot be read stay unjudged.
    if (submodule && listed["exit_code"] != 0 && listed["exit_code"] != 1) {
      co_return std::unexpected(
          json_error("git: 无法读取子模块仓库 " + place.git_dir.string() + " 的设置，已拒绝执行"));
    }
    if (listed["exit_code"] == 0) {
      auto entries = parse_git_config_listing(listed["stdout"].get<std::string>());
      for (auto& e : entries)
        if (user.frozen(e.origin)) e.scope = "local";
      bool partial_clone = false;
      std::vector<std::string> promisors;
      for (const auto& e : entries) {
        const bool own = gssd::repository_scope(e.scope);
        if (e.key == "safe.directory") {
          if (!own && !submodule) scanned.safe_directories.push_back(e.value);
          continue;
        }
        const auto remote_name = gssd::promisor_remote_name(e.key);
        const bool promisor = e.key == "extensions.partialclone" || remote_name.has_value();
        partial_clone = partial_clone || promisor;
        if (e.key == "extensions.partialclone") promisors.push_back(e.value);
        // Judged whatever its value says: the address is what counts.
        if (remote_name) promisors.push_back(*remote_name);
        // A name that is not UTF-8 reads back altered, and a setting made for it would miss.
        if (own && e.key.find(gssd::kReplacement) != std::string::npos)
          co_return std::unexpected(json_error("git: 仓库配置中有无法解读的过滤器或程序设置，已拒绝执行"));
        if (own && e.key == "core.worktree") {
          if (auto refusal = git_worktree_setting_refusal(workspace, place.git_dir, e.value))
            co_return std::unexpected(json_error(*refusal));
        }
        if (remote && !submodule && own && gssd::refused_program(e.key)) {
          co_return std::unexpected(
              json_error("git: 仓库为远端配置了自己的 upload-pack/receive-pack 程序，已拒绝执行 remote"));
        }
      }
      // A module directory that is not checked out is entered by no git process of the call.
      if (partial_clone && (!submodule || !place.work_tree.empty())) scanned.partial_clones.push_back(place);
      if (!submodule) {
        scanned.promisor_remotes = std::move(promisors);
      } else if (partial_clone && !place.work_tree.empty()) {
        scanned.submodule_promisors.push_back(GitPromisors{place, std::move(promisors)});
      }
      std::erase_if(entries, [](const GitConfigEntry& e) {
        return e.key == "safe.directory" || e.key == "extensions.partialclone" ||
               gssd::promisor_remote_name(e.key).has_value();
      });
      scanned.entries.insert(scanned.entries.end(), std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end()));
    }
    if (place.work_tree.empty()) continue;  // a module not checked out has no index of its own to read

    // ":/" lists the whole index, relative to the work tree's top.
    std::vector<std::string> index_args = {"ls-files", "-z", "--stage", ":/"};
    ProcRunRequest index_request =
        git_probe_request(std::move(index_args), place, cwd, user, confinement, budget, cancel);
    index_request.output_cap = gssd::kIndexListingCap;
    Json index = co_await proc_run_with_timeout(std::move(index_request));
    if (!git_exited(index)) co_return std::unexpected(ToolOutput{std::move(index), true});
    if (index["exit_code"] != 0) continue;  // not a repository: git enters nothing
    if (index.value("truncated", false))
      co_return std::unexpected(json_error("git: 仓库索引过大，无法逐一检查子模块的设置，已拒绝执行"));
    for (auto& path : gssd::gitlink_paths(index["stdout"].get<std::string>())) {
      // A path that is not UTF-8 reads back altered, and its submodule would go unseen.
      if (path.find(gssd::kReplacement) != std::string::npos)
        co_return std::unexpected(json_error("git: 仓库中有无法解读的子模块路径，已拒绝执行"));
      // Only a checked-out submodule has a work tree for git to enter.
      const fs::path work_tree = place.work_tree / path;
      if (!fs::exists(fs::symlink_status(work_tree / ".git", ec))) continue;
      if (!git_inside_workspace(workspace, work_tree)) {
        co_return std::unexpected(json_error("git: 子模块 " + path + " 的目录指到了工作区之外，已拒绝执行"));
      }
      auto sub = git_place(workspace, work_tree);
      if (!sub) co_return std::unexpected(json_error(sub.error()));
      pending.push_back(std::move(*sub));
    }
  }
  co_return scanned;
}

}  // namespace agent
