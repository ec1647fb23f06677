#include "agent/tools/git_places.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace agent {

namespace fs = std::filesystem;

namespace {

// What a `.git` or `commondir` file may hold: one path.
constexpr std::size_t kPointerFileMax = 4096;

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// The first line of a small file, without its line end; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kPointerFileMax, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (const auto end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
  return text;
}

fs::path from(const fs::path& base, const std::string& value) {
  const fs::path path(value);
  return path.is_absolute() ? path : base / path;
}

}  // namespace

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
    const auto line = first_line(dot_git);
    if (!line || !line->starts_with("gitdir: "))
      return std::unexpected("git: 无法读取 " + dot_git.string() + " 所指的仓库目录，已拒绝执行");
    place.git_dir = from(work_tree, line->substr(8));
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
  // A linked work tree's git directory keeps its objects, refs and settings in the common one.
  if (fs::is_regular_file(place.git_dir / "commondir", ec)) {
    const auto line = first_line(place.git_dir / "commondir");
    if (!line || !git_inside_workspace(workspace, from(place.git_dir, *line))) {
      return std::unexpected(
          "git: 仓库目录的 commondir 指到了工作区之外（" +
          (line ? resolved(from(place.git_dir, *line)).string() : std::string("无法读取")) +
          "），已拒绝执行");
    }
  }
  return place;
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
