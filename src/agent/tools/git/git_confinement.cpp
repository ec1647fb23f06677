#include "agent/tools/git/git_confinement.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_program_keys.hpp"
#include "agent/tools/git/git_settings_file.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/process_launch.hpp"
#include "base/stored_file.hpp"

namespace agent::git_confinement_detail {

namespace fs = std::filesystem;

inline constexpr base::Logger kLog{"agent::tools::git"};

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

// The keys of the user's own settings that name files git reads besides: the user's excludes and
// attributes, a template folder for init, the key a commit is signed with.
constexpr const char* kUserFileKeys[] = {"core.excludesfile", "core.attributesfile", "init.templatedir",
                                         "user.signingkey"};

// The files of git's folder of the user's settings that git reads: its settings, excludes and
// attributes (never the credentials stored beside them, but where a remote may be reached).
constexpr const char* kGitFolderFiles[] = {"config", "ignore", "attributes"};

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

// The files and folders the user's own settings outside the workspace name for git to read, and
// the programs they name for git to run (`programs`).
std::vector<fs::path> named_by_settings(const std::vector<fs::path>& files, std::vector<fs::path>& programs) {
  std::vector<fs::path> out;
  for (const auto& file : files) {
    auto read = base::read_stored_file(file, kGitSettingsFileMax);
    if (!read || !*read) continue;
    (void)git_settings_visit_entries(**read, [&](const GitSettingsEntry& entry) {
      const std::string key = entry.section + "." + entry.name;
      const bool filter = entry.section.starts_with("filter.") &&
                          (entry.name == "clean" || entry.name == "smudge" || entry.name == "process");
      if (entry.value && (filter || find_git_program_key(key) != nullptr))
        if (auto program = program_of(*entry.value)) programs.push_back(std::move(*program));
      for (const char* wanted : kUserFileKeys) {
        if (key != wanted || !entry.value || entry.value->empty()) continue;
        if (auto path = git_expand_home(*entry.value); path && path->is_absolute()) out.push_back(*path);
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

}  // namespace agent::git_confinement_detail

namespace agent {

namespace fs = std::filesystem;
namespace gcd = git_confinement_detail;

GitConfinement::GitConfinement(GitConfinement&& other) noexcept
    : workspace_(std::move(other.workspace_)),
      temp_(std::exchange(other.temp_, {})),
      ruleset_(std::move(other.ruleset_)) {}

GitConfinement& GitConfinement::operator=(GitConfinement&& other) noexcept {
  if (this != &other) {
    GitConfinement gone(std::move(*this));
    workspace_ = std::move(other.workspace_);
    temp_ = std::exchange(other.temp_, {});
    ruleset_ = std::move(other.ruleset_);
  }
  return *this;
}

GitConfinement::~GitConfinement() {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove_all(temp_, ec);
}

std::expected<GitConfinement, std::string> GitConfinement::make(const fs::path& workspace,
                                                                const GitUserSettings& user, bool remote) {
  GitConfinement out;
  out.workspace_ = workspace;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  std::string pattern = ((ec ? fs::path("/tmp") : temp) / "tilvaron-git-tmp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("git: 无法建立 git 的临时目录（" + base::os_error_text(errno) + "），已拒绝执行");
  out.temp_ = fs::absolute(fs::path(pattern), ec);
  if (ec) out.temp_ = pattern;
  if (git_inside_workspace(workspace, out.temp_)) {
    return std::unexpected("git: 临时目录 " + out.temp_.string() +
                           " 在工作区之中，无法在工作区之外安放 git 的临时文件，已拒绝执行");
  }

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
  std::vector<std::pair<fs::path, std::uint64_t>> dirs;
  std::vector<fs::path> files;  // read as regular files only
  for (const char* path : gcd::kSystemPrograms) dirs.emplace_back(path, kProgram);
  for (const char* path : gcd::kSystemReadable) dirs.emplace_back(path, base::kLandlockRead);
  dirs.emplace_back("/dev/null", base::kLandlockReadFile | base::kLandlockWriteFile);
  for (const char* name : gcd::kCertificateVariables)
    if (auto path = gcd::variable_path(name)) dirs.emplace_back(*path, base::kLandlockRead);
  // Git's folder of the user's settings: its settings, ignores and attributes. Where the call may
  // reach a remote, ssh's own settings, keys and known hosts (never written: a host it does not
  // know is not recorded) and git's stored credentials.
  std::optional<fs::path> git_folder = gcd::variable_path("XDG_CONFIG_HOME");
  if (git_folder) *git_folder /= "git";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    if (!git_folder) git_folder = fs::path(home) / ".config/git";
    if (remote) {
      dirs.emplace_back(fs::path(home) / ".ssh", base::kLandlockRead);
      files.push_back(fs::path(home) / ".git-credentials");
    }
  }
  if (git_folder) {
    for (const char* name : gcd::kGitFolderFiles) files.push_back(*git_folder / name);
    if (remote) files.push_back(*git_folder / "credentials");
  }
  files.insert(files.end(), user.read_in_place().begin(), user.read_in_place().end());
  // The programs the user's own settings name, and git itself, where they lie outside the
  // workspace: to read and run.
  std::vector<fs::path> programs;
  for (auto& named : gcd::named_by_settings(user.read_in_place(), programs))
    dirs.emplace_back(std::move(named), base::kLandlockRead);
  const char* path_variable = std::getenv("PATH");
  if (auto git = base::process_launch::find_in_path("git", path_variable != nullptr ? path_variable : ""))
    programs.emplace_back(*git);
  std::erase_if(programs, [&](const fs::path& program) { return git_inside_workspace(workspace, program); });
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
    if (auto added =
            out.ruleset_.allow(path, base::kLandlockReadFile | base::kLandlockExecute, Target::RegularFile);
        !added)
      return std::unexpected("git: 无法建立 git 进程的系统限制（" + added.error().text() + "），已拒绝执行");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GitConfinement::environment() const {
  if (temp_.empty()) return {};
  return {{"TMPDIR", temp_.string()}};
}

std::optional<std::string> GitConfinement::refusal(const std::string& stderr_text,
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
  return "git: 系统不允许 git 读取 " + place +
         "：git 只能读写工作区，读取系统目录与用户的 git 设置，工作区之外的仓库内容不会取进工作区";
}

}  // namespace agent
