#include "agent/tools/git/git_places.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <variant>

#include "agent/tools/git/git_settings_file.hpp"
#include "base/stored_file.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

// What a `.git` or `commondir` file may hold: one path.
constexpr std::size_t kPointerFileMax = 4096;

// The links along `path` followed as far as it exists, the rest taken as written (the first rule of
// git_places.hpp).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// What a `.git` or `commondir` file says, read as git reads it, through a link like any file git
// opens: the whole file, its line ends at the end dropped (a line end inside stays part of the
// path, as git keeps it). Nothing when there is no such file; the error when it cannot be read as
// a plain file of at most kPointerFileMax bytes, which git would fail on or read differently.
std::expected<std::optional<std::string>, std::monostate> pointer_file(const fs::path& path) {
  auto read = base::read_stored_file(path, kPointerFileMax);
  if (!read) return std::unexpected(std::monostate{});
  if (!*read) return std::nullopt;
  std::string text = std::move(**read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Whether the resolved `git_dir` lies below a folder named .git in `workspace` (in any case, as git
// refuses such a name in any case): no file of a work tree is ever written there.
bool below_dot_git(const fs::path& workspace, const fs::path& git_dir) {
  const fs::path relative = resolved(git_dir).lexically_relative(resolved(workspace));
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
        (name[3] | 0x20) == 't')
      return true;
  }
  return false;
}

fs::path from(const fs::path& base, const std::string& value) {
  const fs::path path(value);
  return path.is_absolute() ? path : base / path;
}

// The common directory that the `commondir` file of `git_dir` names (a linked work tree's), read
// as git reads it; nothing when there is no such file, the error when it cannot be read.
std::expected<std::optional<fs::path>, std::monostate> common_dir(const fs::path& git_dir) {
  auto text = pointer_file(git_dir / "commondir");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  return from(git_dir, **text);
}

// The components of a path below a git directory.
std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    parts.push_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

// Whether `relative` is the object store of the git directory, or of a module directory below
// it, or lies in one (and not, say, in the log of a branch named "objects/x").
bool in_object_store(std::string_view relative) {
  if (relative == "objects" || relative.starts_with("objects/")) return true;
  if (!relative.starts_with("modules/")) return false;
  const auto parts = components(relative);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "refs" || parts[i] == "logs" || parts[i] == "worktrees") return false;
    if (parts[i] == "objects") return true;
  }
  return false;
}

// Whether a second name of the file at `relative` would take git's writes elsewhere: the files
// git writes in place, its reflogs and its state files at the top of a git directory (named in
// capitals: COMMIT_EDITMSG, FETCH_HEAD, MERGE_MSG, …), in the git directory's own or in that of a
// module or linked work tree, and the branches. Files git replaces by a rename, such as the index
// and the settings, and what other programs keep in the git directory (git-annex, git-lfs) do not
// count.
bool written_in_place(std::string_view relative) {
  const auto parts = components(relative);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "logs" || parts[i] == "refs") return true;
  const std::string_view name = parts.back();
  const bool capitals =
      !name.empty() && std::ranges::all_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  return capitals && (parts.size() == 1 || parts[0] == "modules" || parts[0] == "worktrees");
}

// How deep below a git directory its folders are looked through: its branch names and module
// names hold slashes, but never this many.
constexpr int kGitDirDepthMax = 64;

std::string joined(const std::string& relative, std::string_view name) {
  return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

// One walk of a git directory: where it begins, and the places below it of the git directories
// whose own hooks/ and info/ entries git leaves alone: its own ("") and those of the module
// directories git keeps there ("modules/a/info" for a module named "a/info"), as git_module_dirs
// finds them.
struct Walk {
  fs::path top;
  std::set<std::string, std::less<>> git_dirs;
};

// Whether the folder open as `fd` holds a HEAD, a link or a dangling one included: git takes such a
// folder for a git directory of its own, and writes its files.
bool holds_head(int fd) {
  struct stat st {};
  return ::fstatat(fd, "HEAD", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first link in the folder open as `fd` (taken over), `relative` its place below the walk's
// top. Entries are judged by the kind the listing gives; only a file that git writes in place is
// looked at (for its count of names), or an entry of a file system that gives no kind. The files
// of an object store, most of a large git directory, cost no more than their listing. The entries
// of a `template_folder` (a git directory's own hooks/ or info/) are left alone.
std::optional<std::string> link_below(int fd, const Walk& walk, const std::string& relative, int depth,
                                      bool template_folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return std::nullopt;  // what cannot be listed, git cannot read either: it fails there on its own
  }
  const fs::path& top = walk.top;
  const bool objects = in_object_store(relative);
  // This folder is a git directory whose hooks/ and info/ hold templates.
  const bool git_dir = walk.git_dirs.contains(relative);
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    struct stat st {};
    bool stated = false;
    const auto look = [&] {
      stated = ::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      return stated;
    };
    if (type == DT_UNKNOWN) {
      if (!look()) continue;
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      if (template_folder) continue;
      return "git: 仓库目录中的 " + (top / joined(relative, name)).string() +
             " 是符号链接，git 会经由它写到别处，已拒绝执行";
    }
    if (type == DT_DIR) {
      if (depth >= kGitDirDepthMax)
        return "git: 仓库目录 " + top.string() + " 的层级过深，无法逐一检查其中的链接，已拒绝执行";
      const int child =
          ::openat(::dirfd(dir.get()), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      // A hooks/ or info/ that holds a HEAD is a git directory git may write in, not templates.
      const bool templates = git_dir && (name == "hooks" || name == "info") && !holds_head(child);
      if (auto found = link_below(child, walk, joined(relative, name), depth + 1, templates)) return found;
      continue;
    }
    if (type != DT_REG || objects || template_folder) continue;
    if (!written_in_place(joined(relative, name)) || (!stated && !look()) || st.st_nlink < 2) continue;
    return "git: 仓库目录中的 " + (top / joined(relative, name)).string() +
           " 另有硬链接，git 会经由它改写别处的文件，已拒绝执行";
  }
  return std::nullopt;
}

std::optional<std::string> link_in(const fs::path& dir) {
  // The git directory itself may be reached through a link: the place git is told is judged.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // none yet (init makes it), or none that git could use
  Walk walk{dir, {""}};
  auto modules = git_module_dirs(dir);
  if (!modules) {
    ::close(fd);
    return modules.error();
  }
  for (const auto& module : *modules) {
    std::string relative = module.lexically_relative(dir).generic_string();
    // Not one that lies among the branches, reflogs or objects of a folder above it: the names of
    // branches and their logs are the repository's to choose ("HEAD", "config", "hooks/x").
    const auto parts = components(relative);
    if (std::ranges::any_of(parts.begin() + 1, parts.end(), [](std::string_view part) {
          return part == "refs" || part == "logs" || part == "objects" || part == "worktrees";
        }))
      continue;
    walk.git_dirs.insert(std::move(relative));
  }
  return link_below(fd, walk, "", 0, false);
}

// The path on this machine that a remote's address names, as git tells a path from an address:
// a "file://" address names the path after its host part (its "%" escapes decoded); an address
// of another scheme, or "host:path" (a ':' before any '/'), goes over the network.
std::optional<std::string> local_path(std::string_view url) {
  std::size_t scheme = 0;
  const auto scheme_char = [](char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  };
  while (scheme < url.size() && scheme_char(url[scheme], scheme == 0)) ++scheme;
  if (scheme > 0 && url.substr(scheme).starts_with("://")) {
    if (url.substr(0, scheme) != "file") return std::nullopt;
    const std::string_view rest = url.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;  // no path: git fails on its own
    std::string path;
    for (std::size_t i = slash; i < rest.size(); ++i) {
      int byte = 0;
      if (rest[i] == '%' && i + 2 < rest.size() &&
          std::from_chars(rest.data() + i + 1, rest.data() + i + 3, byte, 16).ptr == rest.data() + i + 3) {
        path += static_cast<char>(byte);
        i += 2;
        continue;
      }
      path += rest[i];
    }
    return path;
  }
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || slash > colon))
    return std::nullopt;
  return std::string(url);
}

}  // namespace

std::optional<std::string> git_repository_settings_refusal(const fs::path& git_dir) {
  std::vector<fs::path> files = {git_dir / "config", git_dir / "config.worktree"};
  // The common directory's settings are read too.
  const auto common = common_dir(git_dir);
  if (!common) return "git: 无法读取仓库目录 " + git_dir.string() + " 的 commondir，已拒绝执行";
  if (*common) {
    files.push_back(**common / "config");
    files.push_back(**common / "config.worktree");
  }
  for (const auto& file : files)
    if (auto refusal = git_settings_file_refusal(file)) return refusal;
  return std::nullopt;
}

std::optional<std::string> git_dir_link_refusal(const fs::path& git_dir) {
  if (auto found = link_in(git_dir)) return found;
  // A linked work tree's objects, refs and logs lie in the common directory.
  const auto common = common_dir(git_dir);
  if (!common) return "git: 无法读取仓库目录 " + git_dir.string() + " 的 commondir，已拒绝执行";
  if (!*common || git_inside_workspace(git_dir, **common)) return std::nullopt;  // walked above
  return link_in(**common);
}

bool git_inside_workspace(const fs::path& workspace, const fs::path& path) {
  const fs::path top = resolved(workspace);
  const fs::path inner = resolved(path);
  auto t = top.begin();
  auto i = inner.begin();
  for (; t != top.end(); ++t, ++i) {
    if (t->empty()) continue;  // the empty name of a trailing separator
    if (i == inner.end() || *t != *i) return false;
  }
  return true;
}

std::expected<GitPlace, std::string> git_place(const fs::path& workspace, const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  std::error_code ec;
  // Followed through links: a link to a file holding "gitdir:" is such a file.
  const auto status = fs::status(dot_git, ec);
  GitPlace place{dot_git, work_tree};
  if (fs::is_regular_file(status)) {
    const auto text = pointer_file(dot_git);
    if (!text || !*text || !(*text)->starts_with("gitdir: "))
      return std::unexpected("git: 无法读取 " + dot_git.string() + " 所指的仓库目录，已拒绝执行");
    place.git_dir = from(work_tree, (*text)->substr(8));
  }
  if (!git_inside_workspace(workspace, place.git_dir)) {
    return std::unexpected("git: " + dot_git.string() + " 把仓库目录指到了工作区之外（" +
                           resolved(place.git_dir).string() + "），已拒绝执行");
  }
  // The place named must be a folder (or not there yet, for init): what else git makes of a file
  // there is git's to decide, not something the repository may lead it to unchecked.
  if (fs::exists(place.git_dir, ec) && !fs::is_directory(place.git_dir, ec)) {
    return std::unexpected("git: " + dot_git.string() + " 所指的 " + resolved(place.git_dir).string() +
                           " 不是仓库目录，已拒绝执行");
  }
  // Elsewhere in the workspace a git directory lies in the work tree, and a checkout or a stash
  // writes its settings among the files it writes.
  if (!below_dot_git(workspace, place.git_dir)) {
    return std::unexpected("git: " + dot_git.string() + " 把仓库目录指到了工作树之中（" +
                           resolved(place.git_dir).string() + "），检出的文件会改写它的设置，已拒绝执行");
  }
  // A linked work tree's git directory keeps its objects, refs and settings in the common one.
  const auto common = common_dir(place.git_dir);
  if (!common || (*common && !git_inside_workspace(workspace, **common))) {
    return std::unexpected("git: 仓库目录的 commondir 指到了工作区之外（" +
                           (common ? resolved(**common).string() : std::string("无法读取")) +
                           "），已拒绝执行");
  }
  if (*common && !below_dot_git(workspace, **common)) {
    return std::unexpected("git: 仓库目录的 commondir 指到了工作树之中（" + resolved(**common).string() +
                           "），检出的文件会改写它的设置，已拒绝执行");
  }
  return place;
}

std::optional<fs::path> git_common_dir(const fs::path& git_dir) {
  const auto common = common_dir(git_dir);
  if (!common) return std::nullopt;
  return common->value_or(git_dir);
}

std::expected<std::vector<fs::path>, std::string> git_module_dirs(const fs::path& git_dir) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending{git_dir / "modules"};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen > kGitModuleDirsMax * 16 || out.size() > kGitModuleDirsMax)
        return std::unexpected("git: 仓库的子模块目录过多，无法逐一检查其设置，已拒绝执行");
      std::error_code kind_ec;
      if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
      const fs::path entry = it->path();
      if (fs::exists(entry / "HEAD", kind_ec) && fs::exists(entry / "config", kind_ec)) {
        out.push_back(entry);
        pending.push_back(entry / "modules");  // the module's own modules
      } else {
        pending.push_back(entry);  // a part of a module name holding a slash
      }
    }
  }
  return out;
}

std::optional<fs::path> git_enclosing_repository(const fs::path& workspace) {
  const fs::path top = resolved(workspace);
  for (fs::path dir = top.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> git_expand_home(const std::string& path) {
  if (!path.starts_with("~")) return fs::path(path);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(std::string(home) + path.substr(1));
  }
  const std::size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  // (getpwnam_r: calls of other sessions look users up at the same time.)
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_dir == nullptr)
    return std::nullopt;
  return fs::path(std::string(entry.pw_dir) + (slash == std::string::npos ? "" : path.substr(slash)));
}

std::vector<fs::path> git_repository_reach(const fs::path& path) {
  std::vector<fs::path> out{path};
  std::error_code ec;
  fs::path git_dir = path;
  const fs::path dot_git = path / ".git";
  if (fs::is_regular_file(dot_git, ec)) {
    const auto text = pointer_file(dot_git);
    if (text && *text && (*text)->starts_with("gitdir: ")) git_dir = from(path, (*text)->substr(8));
  } else if (fs::is_directory(dot_git, ec)) {
    git_dir = dot_git;
  }
  if (git_dir != path) out.push_back(git_dir);
  std::vector<fs::path> dirs{git_dir};
  if (const auto common = common_dir(git_dir); common && *common) {
    out.push_back(**common);
    dirs.push_back(**common);
  }
  // git follows alternates of alternates, five deep.
  std::vector<fs::path> objects;
  for (const auto& dir : dirs) {
    out.push_back(dir / "objects");
    out.push_back(dir / "refs");
    objects.push_back(dir / "objects");
  }
  for (int depth = 0; depth < 5 && !objects.empty() && out.size() < 64; ++depth) {
    std::vector<fs::path> next;
    for (const auto& store : objects) {
      auto read = base::read_stored_file(store / "info/alternates", kPointerFileMax);
      if (!read || !*read) continue;
      const std::string& text = **read;
      for (std::size_t at = 0; at < text.size() && out.size() < 64;) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        const fs::path alternate = from(store, line);
        out.push_back(alternate);
        next.push_back(alternate);
      }
    }
    objects = std::move(next);
  }
  return out;
}

std::optional<std::string> git_remote_address_refusal(const fs::path& workspace, std::string_view address) {
  const auto path = local_path(address);
  if (!path || path->empty()) return std::nullopt;
  // git's local transport takes a leading "~" or "~user" for a home folder.
  const auto expanded = git_expand_home(*path);
  const fs::path named = expanded ? *expanded : fs::path(*path);
  const fs::path place = named.is_absolute() ? named : workspace / named;
  if (!git_inside_workspace(workspace, place)) {
    return "git: remote 的地址 " + std::string(address) +
           " 是工作区之外的本地仓库（git 会把那里的内容取进工作区），已拒绝执行";
  }
  for (const auto& reached : git_repository_reach(place)) {
    if (git_inside_workspace(workspace, reached)) continue;
    return "git: remote 的地址 " + std::string(address) + " 所指的仓库经由 " + reached.string() +
           " 读取工作区之外的 " + resolved(reached).string() + "（git 会把那里的内容取进工作区），已拒绝执行";
  }
  return std::nullopt;
}

std::optional<std::string> git_worktree_setting_refusal(const fs::path& workspace, const fs::path& git_dir,
                                                        const std::string& value) {
  const fs::path place = from(git_dir, value);
  if (git_inside_workspace(workspace, place)) return std::nullopt;
  return "git: 仓库设置 core.worktree 把工作树指到了工作区之外（" + resolved(place).string() +
         "），已拒绝执行";
}

bool git_owned_by_user(const GitPlace& place, const std::vector<std::string>& safe_directories) {
  for (const auto& named : safe_directories)
    if (named == "*" || resolved(fs::path(named)) == resolved(place.work_tree)) return true;
  const uid_t me = ::geteuid();
  std::optional<uid_t> sudo_user;
  if (const char* text = std::getenv("SUDO_UID"); me == 0 && text != nullptr) {
    uid_t uid = 0;
    const std::string_view view(text);
    if (std::from_chars(view.data(), view.data() + view.size(), uid).ec == std::errc{}) sudo_user = uid;
  }
  // Without a repository there is nothing to distrust: init makes one of the user's own.
  std::error_code ec;
  if (!fs::exists(place.git_dir, ec)) return true;
  for (const fs::path& path : {place.work_tree, place.git_dir}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_uid != me && st.st_uid != sudo_user) return false;
  }
  return true;
}

}  // namespace agent
