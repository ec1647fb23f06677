#include "agent/tools/git/git_network_keys.hpp"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "agent/tools/git/git_runs.hpp"
#include "agent/tools/git/git_settings_file.hpp"
#include "base/utf8.hpp"

namespace agent::git_network_keys_detail {

constexpr std::string_view kFormat = "the repository's format, written by init and clone";
constexpr std::string_view kExtension = "an extension of the repository's format";
constexpr std::string_view kRefs = "which refs are fetched and kept, and how";
constexpr std::string_view kBranch = "a branch and what it follows";
constexpr std::string_view kIdentity = "the user's identity";
constexpr std::string_view kShown = "how git shows what it prints";
constexpr std::string_view kOtherTool = "a mark another program keeps; git reads it not";
constexpr std::string_view kTidy =
    "when and how git tidies the repository's own storage: counts, ages, switches";

constexpr auto kRows = std::to_array<GitPlainKey>({
    // The repository's format and extensions.
    {"core.repositoryFormatVersion", kFormat},
    {"core.bare", kFormat},
    {"core.fileMode", kFormat},
    {"core.logAllRefUpdates", kFormat},
    {"core.ignoreCase", kFormat},
    {"core.precomposeUnicode", kFormat},
    {"core.symlinks", kFormat},
    {"core.hooksPath", "every run names its own, /dev/null: no hook runs"},
    {"core.worktree", "every run names the work tree itself; one outside the workspace refuses every call"},
    {"core.sharedRepository", "every run keeps the modes of the user's umask instead"},
    {"core.sparseCheckout", "which paths the work tree holds"},
    {"core.sparseCheckoutCone", "which paths the work tree holds"},
    {"index.sparse", "which paths the work tree holds"},
    {"index.version", kFormat},
    {"core.autocrlf", "line ends of the work tree's files"},
    {"core.eol", "line ends of the work tree's files"},
    {"core.safecrlf", "line ends of the work tree's files"},
    {"init.defaultBranch", "a branch's name"},
    {"extensions.objectFormat", kExtension},
    {"extensions.compatObjectFormat", kExtension},
    {"extensions.partialClone", "names the promisor remote, whose address is judged"},
    {"extensions.worktreeConfig", kExtension},
    {"extensions.refStorage", kExtension},
    {"extensions.preciousObjects", kExtension},
    {"extensions.noop", kExtension},
    {"extensions.relativeWorktrees", kExtension},

    // The remotes: their addresses (a local one is judged before the call; a credential is looked
    // up by the host an address names), refspecs and tag options.
    {"remote.<name>.url", "an address"},
    {"remote.<name>.pushurl", "an address"},
    {"remote.<name>.fetch", kRefs},
    {"remote.<name>.push", kRefs},
    {"remote.<name>.tagOpt", kRefs},
    {"remote.<name>.mirror", kRefs},
    {"remote.<name>.prune", kRefs},
    {"remote.<name>.pruneTags", kRefs},
    {"remote.<name>.skipDefaultUpdate", kRefs},
    {"remote.<name>.skipFetchAll", kRefs},
    {"remote.<name>.followRemoteHEAD", kRefs},
    {"remote.<name>.promisor", "the remote a partial clone fetches missing objects from"},
    {"remote.<name>.partialCloneFilter", "which objects a partial clone leaves out"},
    {"remote.<name>.gh-resolved", kOtherTool},
    {"remote.pushDefault", "names a remote"},
    {"remotes.*", "a group: names of remotes, each judged by its address"},

    // Branches.
    {"branch.<name>.remote", kBranch},
    {"branch.<name>.pushRemote", kBranch},
    {"branch.<name>.merge", kBranch},
    {"branch.<name>.rebase", kBranch},
    {"branch.<name>.description", kBranch},
    {"branch.<name>.vscode-merge-base", kOtherTool},
    {"branch.autoSetupMerge", kBranch},
    {"branch.autoSetupRebase", kBranch},
    {"branch.sort", kShown},
    {"checkout.defaultRemote", "names a remote"},
    {"pull.rebase", kBranch},
    {"pull.ff", kBranch},
    {"push.default", kRefs},
    {"push.autoSetupRemote", kBranch},
    {"submodule.<name>.url", "what submodule init records; no call enters a submodule's remote"},
    {"submodule.<name>.active", "what submodule init records"},
    {"submodule.active", "what submodule init records"},

    // The user's identity.
    {"user.name", kIdentity},
    {"user.email", kIdentity},
    {"user.useConfigOnly", kIdentity},
    {"user.signingKey", "every run takes the user's own key instead"},
    {"author.name", kIdentity},
    {"author.email", kIdentity},
    {"committer.name", kIdentity},
    {"committer.email", kIdentity},

    // How git shows things.
    {"color.*", kShown},
    {"column.*", kShown},
    {"advice.*", kShown},
    {"status.*", kShown},
    {"pretty.*", kShown},
    {"format.pretty", kShown},
    {"i18n.commitEncoding", kShown},
    {"i18n.logOutputEncoding", kShown},
    {"core.quotePath", kShown},
    {"core.abbrev", kShown},
    {"core.commentChar", kShown},
    {"core.commentString", kShown},
    {"core.whitespace", kShown},
    {"diff.renames", kShown},
    {"diff.renameLimit", kShown},
    {"diff.algorithm", kShown},
    {"diff.context", kShown},
    {"diff.interHunkContext", kShown},
    {"diff.noprefix", kShown},
    {"diff.mnemonicPrefix", kShown},
    {"diff.srcPrefix", kShown},
    {"diff.dstPrefix", kShown},
    {"diff.relative", kShown},
    {"diff.colorMoved", kShown},
    {"diff.colorMovedWS", kShown},
    {"diff.indentHeuristic", kShown},
    {"diff.suppressBlankEmpty", kShown},
    {"diff.submodule", kShown},
    {"diff.ignoreSubmodules", kShown},
    {"diff.statGraphWidth", kShown},
    {"diff.statNameWidth", kShown},
    {"diff.dirstat", kShown},
    {"diff.wordRegex", kShown},
    {"log.date", kShown},
    {"log.decorate", kShown},
    {"log.abbrevCommit", kShown},
    {"log.follow", kShown},
    {"log.graphColors", kShown},
    {"log.showRoot", kShown},
    {"log.showSignature", kShown},
    {"log.mailmap", kShown},
    {"log.excludeDecoration", kShown},
    {"log.initialDecorationSet", kShown},
    {"log.diffMerges", kShown},
    {"blame.date", kShown},
    {"blame.coloring", kShown},
    {"blame.showEmail", kShown},
    {"blame.showRoot", kShown},
    {"blame.blankBoundary", kShown},
    {"blame.markUnblamableLines", kShown},
    {"blame.markIgnoredLines", kShown},

    // What fetch prunes, whether resolutions are recorded, and how the repository's storage is
    // tidied (`git maintenance start` writes maintenance.auto and maintenance.strategy). Left out,
    // and so refused: maintenance.repo (paths of repositories), gc.recentObjectsHook (a program),
    // gc.repackFilterTo (a path) and gc.repackFilter (which objects gc drops from the repository).
    {"fetch.prune", kRefs},
    {"fetch.pruneTags", kRefs},
    {"rerere.enabled", "whether git records and reuses the resolutions of conflicts"},
    {"core.editor", "every run sets GIT_EDITOR=:, which wins over it: no editor starts"},
    {"maintenance.auto", kTidy},
    {"maintenance.autoDetach", kTidy},
    {"maintenance.strategy", kTidy},
    {"maintenance.<task>.enabled", kTidy},
    {"maintenance.<task>.schedule", kTidy},
    {"maintenance.<task>.auto", kTidy},
    {"maintenance.<task>.batchSize", kTidy},
    {"gc.aggressiveDepth", kTidy},
    {"gc.aggressiveWindow", kTidy},
    {"gc.auto", kTidy},
    {"gc.autoDetach", kTidy},
    {"gc.autoPackLimit", kTidy},
    {"gc.bigPackThreshold", kTidy},
    {"gc.cruftPacks", kTidy},
    {"gc.maxCruftSize", kTidy},
    {"gc.logExpiry", kTidy},
    {"gc.packRefs", kTidy},
    {"gc.pruneExpire", kTidy},
    {"gc.worktreePruneExpire", kTidy},
    {"gc.reflogExpire", kTidy},
    {"gc.reflogExpireUnreachable", kTidy},
    {"gc.<pattern>.reflogExpire", kTidy},
    {"gc.<pattern>.reflogExpireUnreachable", kTidy},
    {"gc.rerereResolved", kTidy},
    {"gc.rerereUnresolved", kTidy},
    {"gc.writeCommitGraph", kTidy},

    // Git LFS writes these into every repository it is used in; only git-lfs reads them, and no
    // run of the tool starts it (the filters are blanked, hooks never run).
    {"lfs.repositoryFormatVersion", kOtherTool},
    {"lfs.<url>.locksVerify", kOtherTool},
});

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A key cut at its first and last ".": section, subsection (when it has one) and name. git's
// section and key names hold no ".", so whatever lies between is the subsection.
struct Parts {
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view name;
};

std::optional<Parts> parts_of(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  Parts parts{key.substr(0, first), std::nullopt, key.substr(last + 1)};
  if (last != first) parts.subsection = key.substr(first + 1, last - first - 1);
  return parts;
}

bool row_matches(std::string_view form, const Parts& key) {
  const auto row = parts_of(form);
  if (!row || !same_text(row->section, key.section)) return false;
  if (row->name == "*") return true;
  if (row->subsection.has_value() != key.subsection.has_value()) return false;
  return same_text(row->name, key.name);
}

// How many keys of one repository a refusal names.
constexpr std::size_t kKeysNamed = 20;

// How many characters of a subsection a refusal shows.
constexpr std::size_t kSubsectionShown = 40;

// A key as a refusal names it: section and name as git lists them, and of the subsection (the
// repository's own text) the first characters, controls and direction marks written as escapes.
std::string shown_key(std::string_view key) {
  const auto parts = parts_of(key);
  if (!parts || !parts->subsection) return std::string(key);
  const std::string out =
      std::string(parts->section) + "." + git_shown_subsection(*parts->subsection, kSubsectionShown);
  return out + "." + std::string(parts->name);
}

// What the listing of one repository's own settings may print (each entry with its scope and
// file): far past what a repository's settings hold, short of what a file of kGitSettingsFileMax
// bytes of one-letter keys would list.
constexpr std::size_t kOwnListingCap = 2 * kGitSettingsFileMax;

// A repository whose own settings are judged, and why (a named type: GCC 12 cannot keep a local
// one in a coroutine frame).
struct Judged {
  GitPlace place;
  GitNetworkReason reason;
};

}  // namespace agent::git_network_keys_detail

namespace agent {

namespace asio = boost::asio;
namespace gnkd = git_network_keys_detail;

std::span<const GitPlainKey> git_network_plain_keys() { return gnkd::kRows; }

bool git_network_plain_key(std::string_view key) {
  const auto parts = gnkd::parts_of(key);
  if (!parts) return false;
  for (const auto& row : gnkd::kRows)
    if (gnkd::row_matches(row.key, *parts)) return true;
  return false;
}

std::optional<std::string> git_network_keys_refusal(const std::filesystem::path& git_dir,
                                                    const std::vector<GitConfigEntry>& entries,
                                                    GitNetworkReason reason) {
  std::vector<std::string> refused;
  std::size_t count = 0;
  for (const auto& entry : entries) {
    if (entry.scope != "local" && entry.scope != "worktree") continue;
    if (git_network_plain_key(entry.key)) continue;
    std::string shown = gnkd::shown_key(entry.key);
    if (std::ranges::find(refused, shown) != refused.end()) continue;
    ++count;
    if (refused.size() < gnkd::kKeysNamed) refused.push_back(std::move(shown));
  }
  if (refused.empty()) return std::nullopt;
  std::string names;
  for (const auto& key : refused) names += (names.empty() ? "" : "、") + key;
  if (count > refused.size()) names += " 等 " + std::to_string(count) + " 项";
  const std::string why = reason == GitNetworkReason::RemoteSubcommand
                              ? "remote 会连接远端"
                              : "这是部分克隆的仓库，任何调用都可能从远端取回缺少的对象";
  return "git: 仓库 " + git_dir.string() + " 自己的设置中有 " + names + "；" + why +
         "，而连接远端时仓库自己的设置只能提供纯数据（仓库格式与扩展、远端的地址、引用规则与标签选项、分支、"
         "用户身"
         "份、显示设置），代理、TLS 信任、地址解析与改写、请求头、Cookie、凭据与 ssh "
         "这类设置只能放在用户自己的 "
         "git 设置中，已拒绝执行";
}

asio::awaitable<std::optional<ToolOutput>> git_network_settings_refusal(
    const std::filesystem::path& workspace, const GitPlace& top, bool remote, const GitScan& scanned,
    const GitUserSettings& user, const GitConfinement& confinement, RunBudget& budget,
    const std::optional<CancelToken>& cancel) {
  std::vector<gnkd::Judged> judged;
  if (remote) judged.push_back({top, GitNetworkReason::RemoteSubcommand});
  for (const auto& place : scanned.partial_clones)
    if (!remote || place.git_dir != top.git_dir) judged.push_back({place, GitNetworkReason::PartialClone});
  for (const auto& [place, reason] : judged) {
    // git lists what it reads for the repository: its config, its config.worktree when the
    // repository says so, what they include; the user's files are left out, the command line's
    // settings come as the "command" scope.
    std::vector<std::string> listing_args = {"config", "--show-scope", "--show-origin", "-z", "--list"};
    ProcRunRequest request =
        git_probe_request(std::move(listing_args), place, workspace, user, confinement, budget, cancel);
    request.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    request.env.emplace_back("GIT_CONFIG_SYSTEM", "/dev/null");
    request.output_cap = gnkd::kOwnListingCap;
    Json listed = co_await proc_run_with_timeout(std::move(request));
    if (!git_exited(listed)) co_return ToolOutput{std::move(listed), true};
    if (listed["exit_code"] != 0 || listed.value("truncated", false)) {
      co_return json_error("git: 无法逐一读取仓库 " + place.git_dir.string() +
                           " 自己的设置，无法判断它会不会改变连接远端的方式，已拒绝执行");
    }
    const auto entries = parse_git_config_listing(listed["stdout"].get<std::string>());
    if (auto refusal = git_network_keys_refusal(place.git_dir, entries, reason))
      co_return json_error(*refusal);
  }
  co_return std::nullopt;
}

}  // namespace agent
