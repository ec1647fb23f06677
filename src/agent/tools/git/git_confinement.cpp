#include "agent/tools/git/git_confinement.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_program_keys.hpp"
#include "agent/tools/git/git_settings_file.hpp"
#include "base/log.hpp"
#include "base/process_launch.hpp"
#include "base/stored_file.hpp"

namespace agent::git_confinement_detail {

namespace fs = std::filesystem;

inline constexpr base::Logger kLog{"agent::tools::git"};

// Whether the tool's git processes are confined by the kernel where it has Landlock (off only in
// tests of what the checks alone hold).
std::atomic<bool> kernel_confinement{true};

// The system's folders of programs and their libraries: read and run.
constexpr const char* kSystemPrograms[] = {"/usr",   "/bin",    "/sbin", "/lib",      "/lib32",
                                           "/lib64", "/libx32", "/opt",  "/nix/store"};

// The system's settings (git's own, ssh's, the resolver's, CA certificates) and the devices git
// and its helpers read; the resolver's file is often a link elsewhere, which its own rule follows.
constexpr const char* kSystemReadable[] = {"/etc", "/etc/resolv.conf", "/dev/urandom", "/dev/random",
                                           "/dev/zero"};

// Where the environment tells git's TLS library its CA certificates lie.
constexpr const char* kCertificateVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_SSL_CAINFO",
                                                 "GIT_SSL_CAPATH", "CURL_CA_BUNDLE"};

// The keys of the user's own settings that name files git reads besides, and the subcommand whose
// own run alone reads each (none: every run): the user's excludes and attributes, a template folder
// for init, the key a commit is signed with.
constexpr struct {
  std::string_view key;
  const char* subcommand;
} kUserFileKeys[] = {{"core.excludesfile", nullptr},
                     {"core.attributesfile", nullptr},
                     {"init.templatedir", "init"},
                     {"user.signingkey", "commit"}};

// The files of git's folder of the user's settings that git reads in place: its excludes and
// attributes (its settings only as copied, never the credentials stored beside them but where a
// remote call runs).
constexpr const char* kGitFolderFiles[] = {"ignore", "attributes"};

// Whether the user's program setting `key` is one that only a remote's connection runs: a
// credential helper, the ssh command, the proxy command of git's own transport.
bool connection_program(const std::string& key) {
  return key == "core.sshcommand" || key == "core.gitproxy" ||
         (key.starts_with("credential.") && key.ends_with(".helper"));
}

// The program a setting's value names first, when it is named by a path (absolute, or from "~"); a
// value that begins with "!" is a shell command, whose first word is the program.
std::optional<fs::path> program_of(const std::string& value) {
  std::string_view first(value);
  first.remove_prefix(std::min(first.find_first_not_of(" \t"), first.size()));
  if (first.starts_with('!')) {
    first.remove_prefix(1);
    first.remove_prefix(std::min(first.find_first_not_of(" \t"), first.size()));
  }
  first = first.substr(0, first.find_first_of(" \t"));
  if (first.size() >= 2 && (first.front() == '\'' || first.front() == '"') && first.back() == first.front())
    first = first.substr(1, first.size() - 2);
  if (!first.starts_with('/') && !first.starts_with('~')) return std::nullopt;
  auto path = git_expand_home(std::string(first));
  if (!path || !path->is_absolute()) return std::nullopt;
  return path;
}

// What the user's own settings name for git: a file or folder to read, or a program to read and
// run; and the subcommand whose own run alone needs it (none: every run).
struct Named {
  fs::path path;
  bool program = false;
  const char* subcommand = nullptr;
};

// What the copies of the user's own settings `files` name for git.
std::vector<Named> named_by_settings(const std::vector<fs::path>& files) {
  std::vector<Named> out;
  for (const auto& file : files) {
    auto read = base::read_stored_file(file, kGitSettingsFileMax);
    if (!read || !*read) continue;
    (void)git_settings_visit_entries(**read, [&](const GitSettingsEntry& entry) {
      const std::string key = entry.section + "." + entry.name;
      const bool filter = entry.section.starts_with("filter.") &&
                          (entry.name == "clean" || entry.name == "smudge" || entry.name == "process");
      if (entry.value && (filter || find_git_program_key(key) != nullptr)) {
        if (auto program = program_of(*entry.value))
          out.push_back({std::move(*program), true, connection_program(key) ? "remote" : nullptr});
      }
      for (const auto& wanted : kUserFileKeys) {
        if (key != wanted.key || !entry.value || entry.value->empty()) continue;
        if (auto path = git_expand_home(*entry.value); path && path->is_absolute())
          out.push_back({*path, false, wanted.subcommand});
      }
      return false;
    });
  }
  return out;
}

std::optional<fs::path> variable_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

// The paths that a line of git's complaints names: what stands in single quotes, and each text
// from a "/" that begins a word to the line's end, cut at a quote, and again at each ": ".
void paths_in(std::string_view line, std::vector<fs::path>& out) {
  for (std::size_t open = line.find('\''); open != std::string_view::npos;) {
    const std::size_t close = line.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    if (close > open + 1) out.emplace_back(line.substr(open + 1, close - open - 1));
    open = line.find('\'', close + 1);
  }
  for (std::size_t at = line.find('/'); at != std::string_view::npos; at = line.find('/', at + 1)) {
    if (at > 0 && line[at - 1] != ' ') continue;
    std::string_view rest = line.substr(at);
    rest = rest.substr(0, rest.find('\''));
    for (std::size_t colon = rest.find(": "); colon != std::string_view::npos;
         colon = rest.find(": ", colon + 1))
      out.emplace_back(rest.substr(0, colon));
    out.emplace_back(rest);
  }
}

// How many paths one answer asks the kernel about.
constexpr std::size_t kAskedMax = 256;

// What git and ssh say where a fetch could not log in to or reach its remote, and the cause in
// the user's words. git's own lines (`git`) are matched after their "fatal: " or "error: ", ssh's
// anywhere in the line.
constexpr struct {
  std::string_view said;
  bool git;
  std::string_view cause;
} kFetchFailures[] = {
    {"could not read Username", true, "远端要求登录，这次调用不带用户的凭据"},
    {"could not read Password", true, "远端要求登录，这次调用不带用户的凭据"},
    {"Authentication failed", true, "远端不接受登录"},
    {"Permission denied (publickey", false, "ssh 的登录被远端拒绝，这次调用读不到用户的 ssh 密钥"},
    {"Host key verification failed", false, "ssh 无法核对远端主机，这次调用读不到用户的 known_hosts"},
    {"unable to access", true, "无法连接远端"},
    {"Could not read from remote repository", true, "无法从远端仓库读取"},
};

// How many bytes of git's line the text keeps.
constexpr std::size_t kFetchLineMax = 400;

// The first line of `stderr_text` that says a fetch failed, and its cause.
std::optional<std::pair<std::string, std::string_view>> fetch_failure(std::string_view stderr_text) {
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    const std::string_view line = stderr_text.substr(at, end - at);
    at = end + 1;
    std::string_view own = line;
    const bool git = own.starts_with("fatal: ") || own.starts_with("error: ");
    if (git) own.remove_prefix(own.find(' ') + 1);
    for (const auto& failure : kFetchFailures) {
      if (failure.git ? !(git && own.starts_with(failure.said)) : line.find(failure.said) == line.npos)
        continue;
      std::size_t kept = std::min(line.size(), kFetchLineMax);
      while (kept > 0 && kept < line.size() && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80)
        --kept;
      std::string shown(line.substr(0, kept));
      if (kept < line.size()) shown += "…";
      return std::pair{std::move(shown), failure.cause};
    }
  }
  return std::nullopt;
}

// Whether `path` is a repository or part of one: a folder holding ".git", a git folder itself (a
// "HEAD" beside "objects"), or a place inside one.
bool holds_repository(const fs::path& path) {
  std::error_code ec;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (at.filename() == ".git" || fs::exists(at / ".git", ec)) return true;
    if (fs::is_regular_file(at / "HEAD", ec) && fs::is_directory(at / "objects", ec)) return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

// What git's own credential store says when it cannot take the lock beside the file it keeps.
constexpr std::string_view kStoreLock = "unable to get credential storage lock";

// The line of `stderr_text` where the user's credential store could not take its lock, when there
// is one, cut as fetch_failure cuts git's lines: the store's own fatal line, not another line that
// quotes the words (an address or a name of the repository's in git's complaint, a remote's text).
std::optional<std::string> store_lock_failure(std::string_view stderr_text) {
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    const std::string_view line = stderr_text.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kFatal = "fatal: ";
    if (!line.starts_with(kFatal) || !line.substr(kFatal.size()).starts_with(kStoreLock)) continue;
    std::size_t kept = std::min(line.size(), kFetchLineMax);
    while (kept > 0 && kept < line.size() && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) --kept;
    return std::string(line.substr(0, kept)) + (kept < line.size() ? "…" : "");
  }
  return std::nullopt;
}

}  // namespace agent::git_confinement_detail

namespace agent {

namespace fs = std::filesystem;
namespace gcd = git_confinement_detail;

void testing_git_kernel_confinement(bool on) { gcd::kernel_confinement.store(on); }

GitConfinement::GitConfinement(GitConfinement&& other) noexcept
    : workspace_(std::move(other.workspace_)),
      temp_(std::exchange(other.temp_, {})),
      temp_hold_(std::move(other.temp_hold_)),
      ruleset_(std::move(other.ruleset_)),
      later_(std::move(other.later_)),
      remote_(other.remote_),
      promisor_remotes_(std::move(other.promisor_remotes_)) {}

GitConfinement& GitConfinement::operator=(GitConfinement&& other) noexcept {
  if (this != &other) {
    GitConfinement gone(std::move(*this));
    workspace_ = std::move(other.workspace_);
    temp_ = std::exchange(other.temp_, {});
    temp_hold_ = std::move(other.temp_hold_);
    ruleset_ = std::move(other.ruleset_);
    later_ = std::move(other.later_);
    remote_ = other.remote_;
    promisor_remotes_ = std::move(other.promisor_remotes_);
  }
  return *this;
}

GitConfinement::~GitConfinement() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
}

std::expected<GitConfinement, std::string> GitConfinement::make(const fs::path& workspace,
                                                                const GitUserSettings& user) {
  GitConfinement out;
  out.workspace_ = workspace;
  auto temp = git_private_folder(workspace, "tilvaron-git-tmp-", "git 的临时目录");
  if (!temp) return std::unexpected(temp.error());
  out.temp_ = std::move(temp->path);
  out.temp_hold_ = std::move(temp->hold);

  if (!gcd::kernel_confinement.load()) return out;
  auto ruleset = base::LandlockRuleset::create();
  if (!ruleset)
    return std::unexpected("git: 无法建立 git 进程的系统限制（" + ruleset.error().text() + "），已拒绝执行");
  out.ruleset_ = std::move(*ruleset);
  if (!out.ruleset_.active()) {
    static std::once_flag told;
    std::call_once(told,
                   [] { gcd::kLog.warn("git 工具：内核没有 Landlock，git 的进程只受调用前的检查限制"); });
    return out;
  }

  using Target = base::LandlockRuleset::Target;
  constexpr std::uint64_t kProgram = base::kLandlockRead | base::kLandlockExecute;
  constexpr std::uint64_t kOwn = base::kLandlockRead | base::kLandlockWrite;
  constexpr std::uint64_t kRunFile = base::kLandlockReadFile | base::kLandlockExecute;
  std::vector<std::pair<fs::path, std::uint64_t>> dirs;
  std::vector<fs::path> files;  // read as regular files only
  for (const char* path : gcd::kSystemPrograms) dirs.emplace_back(path, kProgram);
  for (const char* path : gcd::kSystemReadable) dirs.emplace_back(path, base::kLandlockRead);
  dirs.emplace_back("/dev/null", base::kLandlockReadFile | base::kLandlockWriteFile);
  for (const char* name : gcd::kCertificateVariables)
    if (auto path = gcd::variable_path(name)) dirs.emplace_back(*path, base::kLandlockRead);
  // Git's folder of the user's settings: its ignores and attributes. For a remote call's own run,
  // ssh's own settings, keys and known hosts (never written: a host it does not know is not
  // recorded) and git's stored credentials.
  std::optional<fs::path> git_folder = gcd::variable_path("XDG_CONFIG_HOME");
  if (git_folder) *git_folder /= "git";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    if (!git_folder) git_folder = fs::path(home) / ".config/git";
    out.later_.push_back({"remote", fs::path(home) / ".ssh", base::kLandlockRead, Target::Any});
    out.later_.push_back(
        {"remote", fs::path(home) / ".git-credentials", base::kLandlockReadFile, Target::RegularFile});
  }
  if (git_folder) {
    for (const char* name : gcd::kGitFolderFiles) files.push_back(*git_folder / name);
    out.later_.push_back(
        {"remote", *git_folder / "credentials", base::kLandlockReadFile, Target::RegularFile});
  }
  // What the user's own settings name for git, and git itself, where they lie outside the
  // workspace: a program to read and run, a file or folder to read.
  std::vector<fs::path> programs;
  for (auto& named : gcd::named_by_settings(user.copies())) {
    if (named.program && git_inside_workspace(workspace, named.path)) continue;
    if (named.subcommand != nullptr) {
      out.later_.push_back({named.subcommand, std::move(named.path),
                            named.program ? kRunFile : base::kLandlockRead,
                            named.program ? Target::RegularFile : Target::Any});
    } else if (named.program) {
      programs.push_back(std::move(named.path));
    } else {
      dirs.emplace_back(std::move(named.path), base::kLandlockRead);
    }
  }
  const char* path_variable = std::getenv("PATH");
  if (auto git = base::process_launch::find_in_path("git", path_variable != nullptr ? path_variable : ""))
    if (!git_inside_workspace(workspace, *git)) programs.emplace_back(*git);
  if (!user.folder().empty()) dirs.emplace_back(user.folder(), base::kLandlockRead);
  dirs.emplace_back(workspace, kOwn);
  dirs.emplace_back(out.temp_, kOwn);

  for (const auto& [path, rights] : dirs) {
    if (auto added = out.ruleset_.allow(path, rights); !added)
      return std::unexpected("git: 无法建立 git 进程的系统限制（" + added.error().text() + "），已拒绝执行");
  }
  for (const auto& path : files) {
    if (auto added = out.ruleset_.allow(path, base::kLandlockReadFile, Target::RegularFile); !added)
      return std::unexpected("git: 无法建立 git 进程的系统限制（" + added.error().text() + "），已拒绝执行");
  }
  for (const auto& path : programs) {
    if (auto added = out.ruleset_.allow(path, kRunFile, Target::RegularFile); !added)
      return std::unexpected("git: 无法建立 git 进程的系统限制（" + added.error().text() + "），已拒绝执行");
  }
  return out;
}

std::expected<void, std::string> GitConfinement::open_for_call(std::string_view subcommand,
                                                               std::vector<std::string> promisor_remotes) {
  remote_ = subcommand == "remote";
  std::ranges::sort(promisor_remotes);
  promisor_remotes.erase(std::ranges::unique(promisor_remotes).begin(), promisor_remotes.end());
  promisor_remotes_ = std::move(promisor_remotes);
  // A rule once added holds for every process started under the set afterwards, and for none
  // started before: the listings and probes ran without these.
  for (const auto& rule : later_) {
    if (rule.subcommand != subcommand) continue;
    if (auto added = ruleset_.allow(rule.path, rule.rights, rule.target); !added)
      return std::unexpected("git: 无法建立 git 进程的系统限制（" + added.error().text() + "），已拒绝执行");
  }
  later_.clear();
  return {};
}

std::vector<std::pair<std::string, std::string>> GitConfinement::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!temp_.empty()) out.emplace_back("TMPDIR", temp_.string());
  // ssh takes an empty name for no agent.
  if (!remote_) out.emplace_back("SSH_AUTH_SOCK", "");
  return out;
}

std::optional<std::string> GitConfinement::refusal(const std::string& stderr_text,
                                                   const std::vector<std::string>& args) const {
  if (!remote_ && !promisor_remotes_.empty()) {
    if (auto failed = gcd::fetch_failure(stderr_text)) {
      std::string names;
      for (const auto& name : promisor_remotes_) names += (names.empty() ? "" : "、") + name;
      return "git: 这是部分克隆的仓库，git 要从 promisor 远端 " + names + " 补取缺少的对象，未能取回：" +
             std::string(failed->second) + "（git 的原因：" + failed->first +
             "）；用户的 ssh 密钥、已存的凭据与凭据助手只交给经批准的 remote 调用";
    }
  }
  // The user's credential store keeps its file in a folder of the user's (the home folder, or
  // git's folder of the user's settings) and takes its lock by making a file beside it: the kernel
  // grants that only for a whole folder and all below it, which the tool does not give git. What
  // the store left as it was is said instead.
  std::optional<std::string> store;
  if (remote_) {
    if (auto failed = gcd::store_lock_failure(stderr_text)) {
      const std::string cause =
          ruleset_.active() ? "git 的进程只能写入工作区与这次调用的临时目录，不能在凭据文件旁建立锁文件"
                            : "锁文件已被占用或无法建立";
      store =
          "git: 用户的凭据助手（credential.helper store）未能取得凭据文件的锁（" + cause +
          "），已存的凭据条目保持原样：这次没有按远端的答复删除或更新它，也没有存入新的凭据（git 的原因：" +
          *failed + "）";
    }
  }
  auto place = place_refusal(stderr_text, args);
  if (store && place) return *store + "\n" + *place;
  return store ? store : place;
}

std::optional<std::string> GitConfinement::place_refusal(const std::string& stderr_text,
                                                         const std::vector<std::string>& args) const {
  if (!ruleset_.active()) return std::nullopt;
  // The workspace's repository and the arguments first: git's complaints may name many paths.
  std::vector<fs::path> named{workspace_};
  for (const auto& arg : args)
    if (!arg.empty() && !arg.starts_with('-')) named.emplace_back(arg);
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    gcd::paths_in(std::string_view(stderr_text).substr(at, end - at), named);
    at = end + 1;
  }
  std::vector<fs::path> asked;
  std::set<fs::path> seen;
  for (const auto& named_path : named) {
    if (asked.size() >= gcd::kAskedMax) break;
    // git's local transport takes a leading "~" for a home folder, and names the address so.
    const auto expanded = git_expand_home(named_path.string());
    const fs::path path = expanded ? *expanded : named_path;
    const fs::path place = path.is_absolute() ? path : workspace_ / path;
    for (auto& reached : git_repository_reach(place)) {
      if (asked.size() >= gcd::kAskedMax) break;
      if (seen.insert(reached).second) asked.push_back(std::move(reached));
    }
  }
  auto refused = ruleset_.first_refused(asked);
  if (!refused || !*refused) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(**refused, ec);
  const std::string place =
      ec || real == **refused ? (*refused)->string() : (*refused)->string() + "（即 " + real.string() + "）";
  // What was refused is said for what it is: a repository outside (its contents are not fetched
  // in), or a plain file or folder there (git does not read it).
  return "git: 系统不允许 git 读取 " + place + "：git 只能读写工作区，读取系统目录与用户的 git 设置，" +
         (gcd::holds_repository(**refused) ? "工作区之外的仓库内容不会取进工作区"
                                           : "不会读取工作区之外的文件");
}

}  // namespace agent
