#include "agent/tools/git/git_tool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"

namespace agent::git_tool_detail {

namespace asio = boost::asio;

// Whether the checks of remote addresses run before git (off only in tests of the confinement).
std::atomic<bool> remote_checks{true};

constexpr std::array<std::string_view, 7> kReadSubcommands = {"status",   "diff",      "log",  "show",
                                                              "ls-files", "rev-parse", "blame"};
constexpr std::array<std::string_view, 9> kWriteSubcommands = {
    "add", "commit", "checkout", "restore", "switch", "stash", "init", "branch", "remote"};

// Settings of every run: no hook and no fsmonitor program runs, no remote of the "ext::" transport
// (which runs any command its URL names) is reached, and no command enters a submodule that is
// not checked out, whatever the repository allows.
constexpr std::array<std::string_view, 8> kFixedSettings = {
    "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
    "-c", "protocol.ext.allow=never", "-c", "submodule.recurse=false"};

// What this process's environment may say about where git finds a repository: never heard, the
// place is named on every run's command line.
constexpr std::array<const char*, 6> kPlaceEnvironment = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_COMMON_DIR",
    "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// The options that name the place, before the subcommand.
void add_place(const GitPlace& place, std::vector<std::string>& args) {
  args.push_back("--git-dir=" + place.git_dir.string());
  if (!place.work_tree.empty()) args.push_back("--work-tree=" + place.work_tree.string());
}

// --recurse-submodules, or a shortening of it that git takes for it.
bool recurses(std::string_view arg) {
  constexpr std::string_view option = "--recurse-submodules";
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() > 3 && option.starts_with(name);
}

template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += "\"" + std::string(names[i]) + "\"";
  }
  return out + "]";
}

bool listed(std::string_view name) {
  for (auto known : kReadSubcommands)
    if (known == name) return true;
  for (auto known : kWriteSubcommands)
    if (known == name) return true;
  return false;
}

// The argument itself, or it followed by "=" and anything.
bool is_option(std::string_view arg, std::string_view option) {
  return arg == option ||
         (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
}

// A long option as git's own option parser takes it: the name itself or a shortening of it of at
// least `shortest` characters (git takes any shortening that no other option of the subcommand
// shares), with or without "=" and a value.
bool long_option(std::string_view arg, std::string_view option, std::size_t shortest) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() >= shortest && option.starts_with(name);
}

// Whether init's --shared option, as `arg` gives it, makes a repository that users other than
// its owner may write, read as git reads the value: without one, "group", "true" and "all" let the
// group write (and "all" everybody read), an octal mode gives what it says.
bool shared_with_others(std::string_view arg) {
  const std::size_t equals = arg.find('=');
  if (equals == std::string_view::npos) return true;  // the same as "group"
  const std::string value(arg.substr(equals + 1));
  if (value == "umask") return false;
  if (value == "group" || value == "all" || value == "world" || value == "everybody") return true;
  char* end = nullptr;
  const long mode = std::strtol(value.c_str(), &end, 8);
  if (*end != '\0') {
    std::string word;
    for (char c : value) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "true" || word == "yes" || word == "on";  // anything else git refuses itself
  }
  if (mode == 0) return false;
  if (mode == 1 || mode == 2) return true;  // git's older names of "group" and "all"
  if ((mode & 0600) != 0600) return false;  // git refuses a mode its owner cannot read and write
  return (mode & 0022) != 0;
}

// The refusal of a remote subcommand that would give a remote an address on this machine outside
// the workspace (`add`, `set-url`): a fetch from there copies that repository's objects and
// branches in, where the other subcommands read them. Nothing else of the call's arguments is a
// local path that leads outside: names of remotes and branches hold no ".." and begin with no "/".
std::optional<std::string> remote_refusal(const std::vector<std::string>& given,
                                          const std::filesystem::path& workspace) {
  auto verb = std::ranges::find_if(given, [](const std::string& arg) { return !arg.starts_with('-'); });
  if (verb == given.end() || (*verb != "add" && *verb != "set-url")) return std::nullopt;
  // A URL that --delete names only picks the addresses to remove.
  if (std::find(verb, given.end(), "--delete") != given.end()) return std::nullopt;
  bool options = true;
  for (auto it = verb + 1; it != given.end(); ++it) {
    if (options && *it == "--") {
      options = false;
      continue;
    }
    if (options && it->starts_with('-')) continue;
    if (auto refusal = git_remote_address_refusal(workspace, *it)) return refusal;
  }
  return std::nullopt;
}

// The folder that init's arguments name for the repository's work tree, when they name one, or the
// refusal: an option that places the git directory elsewhere or copies a folder into it, or a
// folder that lies outside the workspace. The values of init's options (-b, --initial-branch,
// --object-format, --ref-format) name no folder.
std::expected<std::optional<std::string>, std::string> init_folder(const std::vector<std::string>& given,
                                                                   const std::filesystem::path& workspace) {
  bool options = true;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& arg = given[i];
    if (options && (arg == "--" || arg == "--end-of-options")) {
      options = false;
      continue;
    }
    if (options && arg.starts_with("--")) {
      if (long_option(arg, "--separate-git-dir", 4))
        return std::unexpected(
            "git: init 的 --separate-git-dir "
            "不允许（会把仓库目录放到工作区之外，或放进检出会改写的工作树之中）");
      if (long_option(arg, "--bare", 3))
        return std::unexpected(
            "git: init 的 --bare 不允许（git 会把所给的目录本身当作仓库目录，其中已有的设置未经审定）");
      if (long_option(arg, "--template", 3))
        return std::unexpected(
            "git: init 的 --template 不允许（模板中的链接与设置会被带进仓库目录，git "
            "会经由链接写到工作区之外）");
      if (long_option(arg, "--shared", 4) && shared_with_others(arg))
        return std::unexpected("git: init 的 " + arg +
                               " 不允许（建立的仓库其他用户也能写入，他们可借此改写仓库的设置与内容）");
      const bool valued = long_option(arg, "--initial-branch", 3) || long_option(arg, "--object-format", 3) ||
                          long_option(arg, "--ref-format", 3);
      if (valued && arg.find('=') == std::string::npos) ++i;  // the value is the next argument
      continue;
    }
    if (options && arg.size() > 1 && arg.starts_with('-')) {
      // Short options, -q and -b; -b takes the rest of the word, else the next argument.
      if (arg.find('b', 1) == arg.size() - 1) ++i;
      continue;
    }
    const std::filesystem::path named(arg);
    if (!git_inside_workspace(workspace, named.is_absolute() ? named : workspace / named))
      return std::unexpected("git: init 的目录 " + arg +
                             " 在工作区之外（init 会在那里建立目录），已拒绝执行");
    folders.push_back(arg);
  }
  // More than one folder: git itself refuses the arguments before it makes anything.
  if (folders.size() != 1) return std::nullopt;
  return folders.front();
}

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

// The environment of every run: no editor, pager, askpass or terminal prompt, and no trace2
// output, which a setting would send to a file or socket of its choice ("0" wins over every
// setting; an empty value would not).
std::vector<std::pair<std::string, std::string>> quiet_environment() {
  return {{"GIT_EDITOR", ":"},          {"GIT_SEQUENCE_EDITOR", ":"}, {"GIT_PAGER", "cat"},
          {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""},          {"GIT_TRACE2", "0"},
          {"GIT_TRACE2_EVENT", "0"},    {"GIT_TRACE2_PERF", "0"}};
}

// The settings before the subcommand. A key holding "=" cannot pass through -c (git splits at the
// first "="), so those go through GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> after any that this
// process's environment already holds.
void add_settings(const std::vector<std::pair<std::string, std::string>>& settings,
                  std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& env) {
  args.assign(kFixedSettings.begin(), kFixedSettings.end());
  std::size_t count = 0;
  if (const char* existing = std::getenv("GIT_CONFIG_COUNT")) {
    const std::string_view text(existing);
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  const std::size_t first = count;
  for (const auto& [key, value] : settings) {
    if (key == "core.gitproxy") {
      // A proxy command of this process's own environment already wins over every setting.
      if (std::getenv("GIT_PROXY_COMMAND") == nullptr) env.emplace_back("GIT_PROXY_COMMAND", value);
      continue;
    }
    if (key.find('=') == std::string::npos) {
      args.push_back("-c");
      args.push_back(key + "=" + value);
      continue;
    }
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  if (count != first) env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

// Every run is confined by the kernel (git_confinement.hpp).
ProcRunRequest git_request(std::vector<std::string> args, const std::filesystem::path& cwd,
                           const GitConfinement& confinement, RunBudget& budget,
                           const std::optional<CancelToken>& cancel) {
  ProcRunRequest request;
  request.landlock_ruleset = confinement.ruleset();
  request.env = confinement.environment();
  request.program = "git";
  request.args = std::move(args);
  request.cwd = cwd;
  request.env_remove.assign(kPlaceEnvironment.begin(), kPlaceEnvironment.end());
  request.timeout_ms = budget.timeout_ms;
  request.budget = &budget;
  request.cancel = cancel;
  return request;
}

// A run that reached git's exit (the other forms carry no exit code).
bool exited(const Json& result) { return result.contains("exit_code") && result["exit_code"].is_number(); }

// What `ls-files --stage` may print: every entry of a large index.
constexpr std::size_t kIndexListingCap = std::size_t{64} << 20;

// A hardened run of git on the repository at `place`, run in `cwd`, that only reads: its settings or
// its index.
ProcRunRequest probe_request(std::vector<std::string> tail, const GitPlace& place,
                             const std::filesystem::path& cwd, const GitUserSettings& user,
                             const GitConfinement& confinement, RunBudget& budget,
                             const std::optional<CancelToken>& cancel) {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env = quiet_environment();
  env.insert(env.end(), user.environment().begin(), user.environment().end());
  add_settings({}, args, env);
  // A module directory gets a work tree too, else git would go to the one its settings name (and
  // fail when that is not checked out).
  add_place(place.work_tree.empty() ? GitPlace{place.git_dir, cwd} : place, args);
  args.insert(args.end(), tail.begin(), tail.end());
  ProcRunRequest request = git_request(std::move(args), cwd, confinement, budget, cancel);
  request.env.insert(request.env.end(), env.begin(), env.end());
  // Byte-wise matching: under a UTF-8 locale "." skips bytes that are not UTF-8, and a name made of
  // them would go unlisted.
  request.env.emplace_back("LC_ALL", "C");
  return request;
}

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

// What a call learns of the repositories it may reach: their settings entries, and the values of
// safe.directory that the user's own settings hold.
struct Scanned {
  std::vector<GitConfigEntry> entries;
  std::vector<std::string> safe_directories;
  // The remotes of the workspace's repository that git fetches missing objects from, whatever the
  // subcommand (a partial clone): remote.<name>.promisor and extensions.partialClone.
  std::vector<std::string> promisor_remotes;
};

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

// The settings entries of the repository at `top` (the workspace's own, or the folder init makes its
// repository in), of every module git
// directory below its git directory, checked out or not, and of every submodule checked out below
// it, or the output that ends the call. Each of them must keep its git directory and work tree
// inside the workspace, and include no file of settings that the call could write; the git
// directories of the repository and of the submodules git enters must hold no link that git would
// write through (walked on `pool` when there is one). The entries of the frozen copies of `user`
// count as the repository's own.
asio::awaitable<std::expected<Scanned, ToolOutput>> scan_settings(
    const std::filesystem::path& workspace, const GitPlace& top, bool remote, const GitUserSettings& user,
    const GitConfinement& confinement, RunBudget& budget, const std::optional<CancelToken>& cancel,
    const std::optional<base::Executor>& pool) {
  namespace fs = std::filesystem;
  Scanned scanned;
  std::vector<GitPlace> pending{top};
  std::set<fs::path> visited;
  // The listing finds the user's safe.directory values beside the table's keys.
  std::string pattern = git_program_keys_pattern();
  pattern.insert(
      2, "safe\\.directory|remote\\..+\\.promisor|extensions\\.partialclone|core\\.sharedrepository|");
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
      std::optional<std::string> refusal = co_await link_refusal(pool, place.git_dir);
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
        probe_request(std::move(listing_args), place, cwd, user, confinement, budget, cancel));
    if (!exited(listed)) co_return std::unexpected(ToolOutput{std::move(listed), true});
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
      for (const auto& e : entries) {
        const bool own = repository_scope(e.scope);
        if (e.key == "safe.directory") {
          if (!own && !submodule) scanned.safe_directories.push_back(e.value);
          continue;
        }
        if (!submodule && e.key == "extensions.partialclone") scanned.promisor_remotes.push_back(e.value);
        // Judged whatever its value says: the address is what counts.
        if (!submodule && e.key.starts_with("remote.") && e.key.ends_with(".promisor"))
          scanned.promisor_remotes.push_back(e.key.substr(7, e.key.size() - 7 - 9));
        // A name that is not UTF-8 reads back altered, and a setting made for it would miss.
        if (own && e.key.find(kReplacement) != std::string::npos)
          co_return std::unexpected(json_error("git: 仓库配置中有无法解读的过滤器或程序设置，已拒绝执行"));
        if (own && e.key == "core.worktree") {
          if (auto refusal = git_worktree_setting_refusal(workspace, place.git_dir, e.value))
            co_return std::unexpected(json_error(*refusal));
        }
        if (remote && !submodule && own && refused_program(e.key)) {
          co_return std::unexpected(
              json_error("git: 仓库为远端配置了自己的 upload-pack/receive-pack 程序，已拒绝执行 remote"));
        }
      }
      std::erase_if(entries, [](const GitConfigEntry& e) {
        return e.key == "safe.directory" || e.key == "extensions.partialclone" ||
               (e.key.starts_with("remote.") && e.key.ends_with(".promisor"));
      });
      scanned.entries.insert(scanned.entries.end(), std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end()));
    }
    if (place.work_tree.empty()) continue;  // a module not checked out has no index of its own to read

    // ":/" lists the whole index, relative to the work tree's top.
    std::vector<std::string> index_args = {"ls-files", "-z", "--stage", ":/"};
    ProcRunRequest index_request =
        probe_request(std::move(index_args), place, cwd, user, confinement, budget, cancel);
    index_request.output_cap = kIndexListingCap;
    Json index = co_await proc_run_with_timeout(std::move(index_request));
    if (!exited(index)) co_return std::unexpected(ToolOutput{std::move(index), true});
    if (index["exit_code"] != 0) continue;  // not a repository: git enters nothing
    if (index.value("truncated", false))
      co_return std::unexpected(json_error("git: 仓库索引过大，无法逐一检查子模块的设置，已拒绝执行"));
    for (auto& path : gitlink_paths(index["stdout"].get<std::string>())) {
      // A path that is not UTF-8 reads back altered, and its submodule would go unseen.
      if (path.find(kReplacement) != std::string::npos)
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

// The remotes and addresses that a remote subcommand may fetch from or talk to: every configured
// remote and every value of a remotes.<group> setting for `update` (a group may name any remote,
// or an address), those named for `show` (unless -n), `prune` and `set-head`, and the address of
// `add -f`. Nothing for the subcommands that only edit the settings.
std::vector<std::string> contacted(const std::vector<std::string>& given, bool& every_remote) {
  every_remote = false;
  auto verb = std::ranges::find_if(given, [](const std::string& arg) { return !arg.starts_with('-'); });
  if (verb == given.end()) return {};
  std::vector<std::string> named;
  bool options = true;
  bool no_query = false;
  bool fetch = false;
  for (auto it = verb + 1; it != given.end(); ++it) {
    if (options && *it == "--") {
      options = false;
      continue;
    }
    if (options && it->starts_with('-')) {
      no_query = no_query || *it == "-n";
      fetch = fetch || *it == "-f" || long_option(*it, "--fetch", 3);
      continue;
    }
    named.push_back(*it);
  }
  if (*verb == "update") {
    every_remote = true;
    return named;
  }
  if ((*verb == "show" && !no_query) || *verb == "prune" || *verb == "set-head" || (*verb == "add" && fetch))
    return named;
  return {};
}

// The lines of a probe's output that exited 0 without losing any, else nothing.
std::optional<std::vector<std::string>> probe_lines(const Json& result) {
  if (result["exit_code"] != 0 || result.value("truncated", false)) return std::nullopt;
  std::vector<std::string> lines;
  const std::string text = result["stdout"].get<std::string>();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

ToolOutput unreadable_address(const std::string& what) {
  return json_error("git: 无法读取远端 " + what + " 的地址，已拒绝执行");
}

// The runs that print the addresses git uses for `target`: a configured remote's fetch and push
// addresses, or what an address named in the call is rewritten to.
std::vector<std::vector<std::string>> address_probes(const std::string& target, bool configured) {
  if (!configured) return {{"ls-remote", "--get-url", "--", target}};
  return {{"remote", "get-url", "--all", "--", target},
          {"remote", "get-url", "--push", "--all", "--", target}};
}

// The refusal of a call that may fetch from, or talk to, a path on this machine outside the
// workspace (git_remote_address_refusal), the addresses taken as git resolves them: a configured
// remote's fetch and push addresses after url.<base>.insteadOf, and an address named in the call
// rewritten the same way. The repository's own settings may name such a remote (a cloned or
// unpacked repository), so what they say is judged before every call, not only when the tool set
// it. The probes run as the settings listings do. Nothing when every address may be reached.
asio::awaitable<std::optional<ToolOutput>> remote_address_refusal(
    const std::filesystem::path& workspace, const GitPlace& place, std::vector<std::string> targets,
    bool every_remote, const GitUserSettings& user, const GitConfinement& confinement, RunBudget& budget,
    const std::optional<CancelToken>& cancel) {
  if (targets.empty() && !every_remote) co_return std::nullopt;
  std::vector<std::string> list_args = {"remote"};
  Json listed = co_await proc_run_with_timeout(
      probe_request(std::move(list_args), place, workspace, user, confinement, budget, cancel));
  if (!exited(listed)) co_return ToolOutput{std::move(listed), true};
  auto remotes = probe_lines(listed);
  if (!remotes) co_return unreadable_address("列表");
  if (every_remote) {
    targets.insert(targets.end(), remotes->begin(), remotes->end());
    // The values of remotes.<group>: exit 1 when there is none.
    std::vector<std::string> group_args = {"config", "--get-regexp", "^remotes\\."};
    Json groups = co_await proc_run_with_timeout(
        probe_request(std::move(group_args), place, workspace, user, confinement, budget, cancel));
    if (!exited(groups)) co_return ToolOutput{std::move(groups), true};
    if (groups["exit_code"] != 1) {
      auto lines = probe_lines(groups);
      if (!lines) co_return unreadable_address("组");
      // Each line: the key, a blank, then the group's names separated by blanks.
      for (const auto& line : *lines) {
        std::size_t at = line.find(' ');
        while (at != std::string::npos && at < line.size()) {
          const std::size_t start = line.find_first_not_of(" \t", at);
          if (start == std::string::npos) break;
          const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
          targets.push_back(line.substr(start, end - start));
          at = end;
        }
      }
    }
  }
  std::set<std::string> judged;
  for (const auto& target : targets) {
    if (!judged.insert(target).second) continue;
    const bool configured = std::ranges::find(*remotes, target) != remotes->end();
    std::vector<std::vector<std::string>> probes = address_probes(target, configured);
    for (auto& probe : probes) {
      Json got = co_await proc_run_with_timeout(
          probe_request(std::move(probe), place, workspace, user, confinement, budget, cancel));
      if (!exited(got)) co_return ToolOutput{std::move(got), true};
      auto addresses = probe_lines(got);
      if (!addresses) co_return unreadable_address(target);
      for (const auto& address : *addresses)
        if (auto refusal = git_remote_address_refusal(workspace, address)) co_return json_error(*refusal);
    }
  }
  co_return std::nullopt;
}

}  // namespace agent::git_tool_detail

namespace agent {

namespace asio = boost::asio;
namespace gtd = git_tool_detail;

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
      if (e.key == key && !gtd::repository_scope(e.scope)) values.push_back(e.value);
    return values;
  };
  for (const auto& entry : entries) {
    if (!gtd::repository_scope(entry.scope)) continue;
    // The modes of what git writes follow the user's umask, not a mode the repository chose.
    if (entry.key == "core.sharedrepository") {
      if (entry.value != "umask" && done.insert(entry.key).second) out.emplace_back(entry.key, "umask");
      continue;
    }
    if (auto name = gtd::filter_name(entry.key)) {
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

void testing_git_remote_checks(bool on) { gtd::remote_checks.store(on); }

ToolSpec GitTool::spec() const {
  Json props = Json::object();
  props["subcommand"] = Json{{"type", "string"}, {"description", "如 status/diff/log/add/commit"}};
  props["args"] = Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "子命令参数"}};
  props["timeout_ms"] = Json{{"type", "integer"}, {"default", kGitDefaultTimeoutMs}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"subcommand"});
  ToolTraits traits;
  traits.capability = "exec";
  traits.write_mode_param = "subcommand";
  traits.write_modes.assign(gtd::kWriteSubcommands.begin(), gtd::kWriteSubcommands.end());
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("git", "工作区内的 git（受控子命令）：status/diff/log/show/branch/add/commit 等"),
          std::move(params)),
      std::move(traits));
}

asio::awaitable<ToolCallResult> GitTool::call(Json args, const ToolContext& ctx) {
  const std::string* subcommand = text_arg(args, "subcommand");
  if (subcommand == nullptr) co_return json_error("git: 'subcommand' is required");
  if (!gtd::listed(*subcommand)) {
    co_return json_error("git: 子命令 '" + *subcommand +
                         "' 不在白名单（读:" + gtd::quoted_list(gtd::kReadSubcommands) +
                         " 写:" + gtd::quoted_list(gtd::kWriteSubcommands) + "）");
  }
  auto cwd = tool_work_dir(ctx);
  if (!cwd) co_return json_error("git: " + cwd.error());

  std::vector<std::string> given;
  if (const Json* list = member_arg(args, "args"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      if (!item.is_string()) co_return json_error("git: 'args' 含非字符串项，已拒绝执行（请全部传字符串）");
      given.push_back(item.get<std::string>());
    }
  }
  for (const auto& arg : given) {
    if (gtd::is_option(arg, "--output"))
      co_return json_error("git: --output 不允许（会绕过文件写审批）；请把输出读回后用 fs_write 落盘");
  }
  for (const auto& arg : given) {
    if (gtd::recurses(arg))
      co_return json_error("git: --recurse-submodules 不允许（会进入子模块，运行子模块仓库配置的程序）");
  }
  for (const auto& arg : given) {
    if (gtd::is_option(arg, "--ext-diff") || gtd::is_option(arg, "--textconv")) {
      co_return json_error(
          "git: " + gtd::quoted_list(std::array<std::string_view, 2>{"--ext-diff", "--textconv"}) +
          " 不允许（会执行仓库配置的外部命令，绕过子进程白名单）");
    }
  }
  const bool checks = gtd::remote_checks.load();
  if (*subcommand == "remote" && checks) {
    if (auto refusal = gtd::remote_refusal(given, *cwd)) co_return json_error(*refusal);
  }
  // init makes its repository in the folder it is given, else in the workspace.
  std::filesystem::path work_tree = *cwd;
  if (*subcommand == "init") {
    auto folder = gtd::init_folder(given, *cwd);
    if (!folder) co_return json_error(folder.error());
    if (*folder) {
      // Where git's own mkdir and chdir of the folder lead, its links followed.
      std::error_code ec;
      const std::filesystem::path named = std::filesystem::absolute(*cwd / **folder, ec);
      work_tree = ec ? *cwd / **folder : std::filesystem::weakly_canonical(named, ec);
      if (ec) work_tree = named.lexically_normal();
      // The nearest name along the folder that exists must be a folder: git makes the rest.
      for (std::filesystem::path at = work_tree;; at = at.parent_path()) {
        const auto kind = std::filesystem::status(at, ec).type();
        if (kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::none) {
          if (kind != std::filesystem::file_type::directory)
            co_return json_error("git: init 无法在 " + **folder + " 建立仓库：" + at.string() +
                                 " 是已有的文件，不是目录，已拒绝执行");
          break;
        }
        if (at == at.parent_path()) break;
      }
    }
  }
  std::uint64_t timeout_ms = kGitDefaultTimeoutMs;
  if (const Json* t = member_arg(args, "timeout_ms"))
    timeout_ms = plain_unsigned(*t).value_or(kGitDefaultTimeoutMs);

  // The repository is the workspace's own: its git directory and work tree lie inside it, never
  // where a repository around it, a `.git` file or the environment would put them.
  auto place = git_place(*cwd, work_tree);
  if (!place) co_return json_error(place.error());
  std::error_code ec;
  if (*subcommand != "init" && !std::filesystem::exists(std::filesystem::symlink_status(*cwd / ".git", ec))) {
    if (auto outer = git_enclosing_repository(*cwd)) {
      co_return json_error("git: 工作区不是仓库的顶层，它在外层目录 " + outer->string() +
                           " 的仓库之内；git 只在工作区自己的仓库中运行，已拒绝执行");
    }
  }

  // The settings of the repository and its submodules first, listed by runs hardened like the
  // real one.
  // One time-out for the whole call: the listings take their share of it.
  RunBudget budget{timeout_ms};
  // The user's own files of settings in the workspace: every git process reads a frozen copy.
  auto user = git_user_settings(*cwd);
  if (!user) co_return json_error(user.error());
  // Every git process of the call is confined by the kernel to the workspace.
  auto confinement = GitConfinement::make(*cwd, *user);
  if (!confinement) co_return json_error(confinement.error());
  auto scanned = co_await gtd::scan_settings(*cwd, *place, *subcommand == "remote", *user, *confinement,
                                             budget, ctx.cancel, blocking_pool_);
  if (!scanned) co_return std::move(scanned.error());
  // Named explicitly, git no longer applies its own rule against a repository of another user.
  if (!git_owned_by_user(*place, scanned->safe_directories))
    co_return json_error("git: 仓库不属于当前用户（与 git 的 safe.directory 规则相同），已拒绝执行");
  const auto overrides = git_repository_overrides(scanned->entries);
  // What the call may fetch from or talk to: the remotes a remote subcommand names or updates, and
  // in a partial clone, for every subcommand, the remotes git fetches missing objects from.
  bool every_remote = false;
  std::vector<std::string> contacted;
  if (*subcommand == "remote") contacted = gtd::contacted(given, every_remote);
  contacted.insert(contacted.end(), scanned->promisor_remotes.begin(), scanned->promisor_remotes.end());
  if (checks && (!contacted.empty() || every_remote)) {
    auto refusal = co_await gtd::remote_address_refusal(*cwd, *place, std::move(contacted), every_remote,
                                                        *user, *confinement, budget, ctx.cancel);
    if (refusal) co_return std::move(*refusal);
  }

  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env = gtd::quiet_environment();
  env.insert(env.end(), user->environment().begin(), user->environment().end());
  gtd::add_settings(overrides, argv, env);
  gtd::add_place(*place, argv);
  argv.push_back(*subcommand);
  if (*subcommand == "diff" || *subcommand == "log" || *subcommand == "show") {
    argv.emplace_back("--no-ext-diff");
    argv.emplace_back("--no-textconv");
  } else if (*subcommand == "blame") {
    argv.emplace_back("--no-textconv");
  }
  argv.insert(argv.end(), given.begin(), given.end());
  ProcRunRequest request = gtd::git_request(std::move(argv), *cwd, *confinement, budget, ctx.cancel);
  request.env.insert(request.env.end(), env.begin(), env.end());
  Json result = co_await proc_run_with_timeout(std::move(request));
  if (!user->note().empty()) result["settings_note"] = user->note();
  // A place the kernel kept git from is named beside what git made of it.
  if (gtd::exited(result)) {
    if (auto refused = confinement->refusal(result.value("stderr", ""), given)) result["refused"] = *refused;
  }
  co_return ToolOutput{std::move(result), true};
}

}  // namespace agent
