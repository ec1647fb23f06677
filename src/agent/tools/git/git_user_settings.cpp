#include "agent/tools/git/git_user_settings.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_settings_file.hpp"
#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::git_user_settings_detail {

namespace fs = std::filesystem;

// How deep git follows includes: past this it stops with an error of its own.
constexpr int kIncludeDepthMax = 10;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An include's path as git expands it, relative to the file `from` that includes it; nothing
// where git cannot expand it (and fails itself).
std::optional<fs::path> include_target(const fs::path& from, const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::string path = value;
  if (path.starts_with("~")) {
    const auto expanded = git_expand_home(path);
    if (!expanded) return std::nullopt;
    path = expanded->string();
  } else if (path.starts_with("%(prefix)/")) {
    path = "/usr" + path.substr(9);
  }
  const fs::path out(path);
  return out.is_absolute() ? out : from.parent_path() / out;
}

// `path` with every link along it followed, also one whose target does not exist yet (the second
// rule of git_places.hpp); a loop of links ends after 40 of them.
fs::path through_links(const fs::path& path) {
  fs::path out = path.root_path();
  const fs::path relative = path.relative_path();
  std::vector<fs::path> left(relative.begin(), relative.end());
  std::reverse(left.begin(), left.end());
  for (int links = 0; !left.empty();) {
    fs::path part = std::move(left.back());
    left.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out = out.parent_path();
      continue;
    }
    const fs::path next = out / part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec)) || ++links > 40) {
      out = next;
      continue;
    }
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) {
      out = next;
      continue;
    }
    if (target.is_absolute()) out = target.root_path();
    const fs::path rest = target.relative_path();
    std::vector<fs::path> parts(rest.begin(), rest.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) left.push_back(*it);
  }
  return out;
}

// Whether `entry` includes a file: the key "path" of a section include or includeIf.
bool includes_file(const GitSettingsEntry& entry) {
  const std::string_view name = std::string_view(entry.section).substr(0, entry.section.find('.'));
  return entry.name == "path" && (name == "include" || name == "includeif");
}

// The folder `dir` as a part of a pattern git matches with wildmatch: each of its wildcards and
// escapes taken literally.
std::string literal_pattern(const std::string& dir) {
  std::string out;
  for (char c : dir) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

// The condition of an includeIf section in the file `file` as it reads from a copy elsewhere: a
// pattern on the git directory that begins with "./" counts from the folder where `file` lies
// (links resolved, as git resolves them), written out; every other condition is the same anywhere.
std::string condition_from(const fs::path& file, const std::string& condition) {
  for (std::string_view kind : {"gitdir:", "gitdir/i:"}) {
    if (!condition.starts_with(kind) || condition.compare(kind.size(), 2, "./") != 0) continue;
    std::error_code ec;
    fs::path real = fs::canonical(file, ec);
    if (ec) real = fs::absolute(file, ec);
    return std::string(kind) + literal_pattern(real.parent_path().string()) +
           condition.substr(kind.size() + 1);
  }
  return condition;
}

// The whole copies of the user's files outside the workspace, written into `folder`, each made once
// however often it is included.
class WholeCopies {
 public:
  WholeCopies(const fs::path& workspace, const fs::path& folder, std::vector<fs::path>& copies)
      : workspace_(workspace), folder_(folder), copies_(copies) {}

  // The copy of `file`, a file of the user's outside the workspace reached through `depth`
  // includes: its settings as git reads them, each include naming the copy of its file. The path
  // of `file` itself where there is nothing to copy (git skips a missing file, and fails on what
  // is not a file as it would have failed on it). The refusal for an include of a file in the
  // workspace, for a file too large or that cannot be parsed or copied.
  std::expected<fs::path, std::string> copy(const fs::path& file, int depth) {
    if (auto made = made_.find(file); made != made_.end()) return made->second;
    auto read = base::read_stored_file(file, kGitSettingsFileMax);
    if (!read) {
      if (read.error().kind == base::ErrorKind::Parse)
        return std::unexpected("git: 用户设置 " + file.string() + " 过大，无法为 git 复制，已拒绝执行");
      return file;
    }
    if (!*read) return file;
    const fs::path named = folder_ / ("copy-" + std::to_string(made_.size()));
    made_.emplace(file, named);
    std::vector<GitSettingsEntry> entries;
    std::optional<std::string> refusal;
    auto parsed = git_settings_visit_entries(**read, [&](const GitSettingsEntry& found) {
      GitSettingsEntry entry = found;
      if (includes_file(entry)) {
        if (const auto target = include_target(file, entry.value.value_or(""))) {
          if (git_settings_lie_in_workspace(workspace_, *target)) {
            refusal = "git: 用户设置 " + file.string() + " 用 " + entry.section + "." + entry.name +
                      " 引入了工作区之中的 " + target->string() +
                      "；调用可以改写它，git 的进程会读到未经审定的设置，已拒绝执行";
            return true;
          }
          // Past git's depth git stops itself, before it reads the file.
          if (depth < kIncludeDepthMax) {
            auto copied = copy(*target, depth + 1);
            if (!copied) {
              refusal = copied.error();
              return true;
            }
            entry.value = copied->string();
          }
        }
        const std::size_t dot = entry.section.find('.');
        if (dot != std::string::npos && entry.section.starts_with("includeif."))
          entry.section = "includeif." + condition_from(file, entry.section.substr(dot + 1));
      }
      entries.push_back(std::move(entry));
      return false;
    });
    if (refusal) return std::unexpected(*refusal);
    if (!parsed) {
      return std::unexpected("git: 用户设置 " + file.string() + " 第 " + std::to_string(parsed.error()) +
                             " 行无法解读，已拒绝执行");
    }
    const std::string text = git_settings_text(entries);
    if (auto written = base::write_atomic(named, base::as_bytes(text), base::kPrivateFileMode); !written) {
      return std::unexpected("git: 无法写入用户设置 " + file.string() + " 的副本（" +
                             written.error().message + "），已拒绝执行");
    }
    copies_.push_back(named);
    return named;
  }

 private:
  const fs::path& workspace_;
  const fs::path& folder_;
  std::vector<fs::path>& copies_;
  std::map<fs::path, fs::path> made_;
};

// A path as a quoted value of a file of settings.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The files of the user's settings that git would read in this process's environment, in git's
// order: the global ones (GIT_CONFIG_GLOBAL, else $XDG_CONFIG_HOME/git/config or
// ~/.config/git/config, then ~/.gitconfig), then the system's (GIT_CONFIG_SYSTEM, else
// /etc/gitconfig). Each named as git names it, not resolved.
struct Files {
  std::vector<fs::path> global;
  std::vector<fs::path> system;
};

Files user_files() {
  Files files;
  const auto home = variable("HOME");
  if (const auto global = variable("GIT_CONFIG_GLOBAL")) {
    files.global.emplace_back(*global);
  } else {
    if (const auto xdg = variable("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
      files.global.push_back(fs::path(*xdg) / "git/config");
    } else if (home) {
      files.global.push_back(fs::path(*home) / ".config/git/config");
    }
    if (home) files.global.push_back(fs::path(*home) / ".gitconfig");
  }
  files.system.emplace_back(variable("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  return files;
}

// Whether a frozen copy keeps `entry`: plain data that names no program, no file and no place. To
// git the copy is the user's own file, and git honours some keys only from there (trace2's targets,
// uploadpack.packObjectsHook, safe.directory, the protocol rules), so a key is kept by this list
// and never by a judgement of what it does.
bool plain_data(const GitSettingsEntry& entry) {
  const std::string_view section = std::string_view(entry.section).substr(0, entry.section.find('.'));
  if (section == "user" || section == "status" || section == "color") return true;
  if (entry.section == "core") return entry.name == "autocrlf" || entry.name == "eol";
  return entry.section == "init" && entry.name == "defaultbranch";
}

constexpr std::string_view kPlainData =
    "user.*、status.*、color.*、core.autocrlf、core.eol、init.defaultBranch";

// How many of a file's dropped keys its line names.
constexpr std::size_t kDroppedNamed = 20;

// How many characters of a subsection a dropped key's name shows.
constexpr std::size_t kSubsectionShown = 24;

// A dropped key as the note names it: its section and name, and of its subsection (which holds
// what the file's author chose, instructions or terminal codes included) the first characters,
// controls and direction marks written as escapes.
std::string short_key(const GitSettingsEntry& entry) {
  const std::size_t dot = entry.section.find('.');
  std::string out = entry.section.substr(0, dot);
  if (dot != std::string::npos) {
    out += '.';
    out += git_shown_subsection(std::string_view(entry.section).substr(dot + 1), kSubsectionShown);
  }
  return out + "." + entry.name;
}

// The frozen copy of `text` (a file of settings git can parse): its plain data alone. The keys it
// drops are added to `dropped`, each once, in order.
std::string plain_copy(std::string_view text, std::vector<std::string>& dropped) {
  std::vector<GitSettingsEntry> kept;
  (void)git_settings_visit_entries(text, [&](const GitSettingsEntry& entry) {
    if (plain_data(entry)) {
      kept.push_back(entry);
    } else if (const std::string key = short_key(entry); std::ranges::find(dropped, key) == dropped.end()) {
      dropped.push_back(key);
    }
    return false;
  });
  return git_settings_text(kept);
}

// The line of the call's result for the keys dropped from the frozen copy of `file`.
std::string dropped_line(const fs::path& file, const std::vector<std::string>& dropped) {
  std::string names;
  for (std::size_t i = 0; i < dropped.size() && i < kDroppedNamed; ++i)
    names += (i > 0 ? "、" : "") + dropped[i];
  if (dropped.size() > kDroppedNamed) names += " 等 " + std::to_string(dropped.size()) + " 项";
  return "git: 工作区之中的用户设置 " + file.string() + " 只有纯数据设置（" + std::string(kPlainData) +
         "）交给了 git，未采用：" + names;
}

inline constexpr base::Logger kLog{"agent::tools::git"};

// Where the private folders of calls are made, in this order: the system's temporary folder, /tmp,
// /var/tmp.
std::vector<fs::path> private_bases() {
  std::error_code ec;
  std::vector<fs::path> bases;
  if (const fs::path temp = fs::temp_directory_path(ec); !ec) bases.push_back(temp);
  for (const char* fallback : {"/tmp", "/var/tmp"})
    if (std::ranges::find(bases, fs::path(fallback)) == bases.end()) bases.emplace_back(fallback);
  return bases;
}

// Whether `name` is one that git_private_folder gives: a prefix of its own and the six letters and
// digits of mkdtemp.
bool private_folder_name(std::string_view name) {
  for (const std::string_view prefix : {"tilvaron-git-tmp-", "tilvaron-git-"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.size() == 6 && std::ranges::all_of(rest, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      return true;
  }
  return false;
}

}  // namespace agent::git_user_settings_detail

namespace agent {

namespace fs = std::filesystem;
namespace gusd = git_user_settings_detail;

GitUserSettings::GitUserSettings(GitUserSettings&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      folder_hold_(std::move(other.folder_hold_)),
      environment_(std::move(other.environment_)),
      without_helpers_(std::move(other.without_helpers_)),
      helpers_left_out_(other.helpers_left_out_),
      frozen_origins_(std::move(other.frozen_origins_)),
      copies_(std::move(other.copies_)),
      note_(std::move(other.note_)) {}

GitUserSettings& GitUserSettings::operator=(GitUserSettings&& other) noexcept {
  if (this != &other) {
    GitUserSettings gone(std::move(*this));
    folder_ = std::exchange(other.folder_, {});
    folder_hold_ = std::move(other.folder_hold_);
    environment_ = std::move(other.environment_);
    without_helpers_ = std::move(other.without_helpers_);
    helpers_left_out_ = other.helpers_left_out_;
    frozen_origins_ = std::move(other.frozen_origins_);
    copies_ = std::move(other.copies_);
    note_ = std::move(other.note_);
  }
  return *this;
}

GitUserSettings::~GitUserSettings() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

bool git_settings_lie_in_workspace(const fs::path& workspace, const fs::path& file) {
  return git_inside_workspace(workspace, file) || git_inside_workspace(workspace, gusd::through_links(file));
}

bool GitUserSettings::frozen(std::string_view origin) const {
  return std::ranges::find(frozen_origins_, origin) != frozen_origins_.end();
}

// The file that marks a private folder held (git_private_folder).
constexpr const char* kHeldMark = ".held";

std::expected<GitPrivateFolder, std::string> git_private_folder(const fs::path& workspace,
                                                                std::string_view prefix,
                                                                std::string_view what) {
  std::error_code ec;
  int failure = 0;
  for (const auto& base : gusd::private_bases()) {
    if (git_inside_workspace(workspace, base)) continue;
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure = errno;
      continue;
    }
    fs::path made = fs::absolute(fs::path(pattern), ec);
    if (ec) made = pattern;
    if (git_inside_workspace(workspace, made)) {  // the folder is a link's target there now
      fs::remove(made, ec);
      continue;
    }
    // Held before anything is put in it: a sweep leaves an empty folder alone.
    base::UniqueFd hold(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int held = hold ? 0 : errno;
    while (held == 0 && ::flock(hold.get(), LOCK_SH) != 0) {
      if (errno != EINTR) held = errno;
    }
    // A mark that the folder is held: from here on it is never empty, so that an empty one is
    // always one whose call has not held it yet.
    if (held == 0) {
      const base::UniqueFd mark(
          ::open((made / kHeldMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!mark) held = errno;
    }
    if (held != 0) {
      fs::remove_all(made, ec);
      return std::unexpected("git: 无法锁定" + std::string(what) + "（" + base::os_error_text(held) +
                             "），已拒绝执行");
    }
    return GitPrivateFolder{std::move(made), std::move(hold)};
  }
  if (failure != 0) {
    return std::unexpected("git: 无法在工作区之外建立" + std::string(what) + "（" +
                           base::os_error_text(failure) + "），已拒绝执行");
  }
  return std::unexpected("git: 临时目录都在工作区之中，无法在工作区之外建立" + std::string(what) +
                         "，已拒绝执行");
}

void git_sweep_private_folders() {
  const uid_t self = ::geteuid();
  for (const auto& base : gusd::private_bases()) {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!gusd::private_folder_name(name)) continue;
      const base::UniqueFd folder(
          ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) continue;
      if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live call holds it
      std::error_code gone;
      if (fs::is_empty(it->path(), gone) || gone) continue;
      // The name still leads to the folder judged (only this user may rename it in a shared
      // temporary folder), and remove_all removes links, never what they lead to.
      struct stat now {};
      if (::lstat(it->path().c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
        continue;
      fs::remove_all(it->path(), gone);
      if (gone)
        gusd::kLog.warn("git 工具：无法删除上次留下的临时目录 " + it->path().string() + "（" +
                        base::os_error_text(gone.value()) + "）");
    }
  }
}

std::expected<GitUserSettings, std::string> git_user_settings(const fs::path& workspace) {
  GitUserSettings out;
  gusd::Files files = gusd::user_files();
  // A relative name counts from where git runs: the workspace.
  for (auto* list : {&files.global, &files.system})
    for (auto& file : *list)
      if (!file.empty() && file.is_relative()) file = workspace / file;
  auto folder = git_private_folder(workspace, "tilvaron-git-", "存放用户设置副本的临时目录");
  if (!folder) return std::unexpected(folder.error());
  out.folder_ = std::move(folder->path);
  out.folder_hold_ = std::move(folder->hold);
  gusd::WholeCopies whole(workspace, out.folder_, out.copies_);
  // git's own file of the system's settings may lie elsewhere than /etc/gitconfig (a build of its
  // own prefix): where the environment names none and that is missing, git finds its own.
  std::error_code ec;
  const bool system_named =
      gusd::variable("GIT_CONFIG_SYSTEM") || fs::exists(fs::symlink_status(files.system.front(), ec));
  const struct {
    const char* variable;
    const char* name;
    const std::vector<fs::path>& files;
    bool named;
  } scopes[] = {{"GIT_CONFIG_GLOBAL", "global", files.global, true},
                {"GIT_CONFIG_SYSTEM", "system", files.system, system_named}};
  for (const auto& scope : scopes) {
    if (!scope.named) continue;
    // The copy names each file in git's order: a frozen copy of one in the workspace, a whole copy
    // of one elsewhere.
    std::string copy;
    for (std::size_t i = 0; i < scope.files.size(); ++i) {
      const fs::path& file = scope.files[i];
      if (file.empty()) continue;
      fs::path named;
      if (git_settings_lie_in_workspace(workspace, file)) {
        auto text = git_settings_file_text(file, GitSettingsOwner::User);
        if (!text) return std::unexpected(text.error());
        if (!*text) continue;
        if (auto refusal = git_settings_text_refusal(file, **text, GitSettingsOwner::User))
          return std::unexpected(*refusal);
        named = out.folder_ / (std::string(scope.name) + "-" + std::to_string(i));
        std::vector<std::string> dropped;
        const std::string plain = gusd::plain_copy(**text, dropped);
        if (!dropped.empty()) {
          if (!out.note_.empty()) out.note_ += "\n";
          out.note_ += gusd::dropped_line(file, dropped);
        }
        if (auto written = base::write_atomic(named, base::as_bytes(plain), base::kPrivateFileMode);
            !written) {
          return std::unexpected("git: 无法写入用户设置 " + file.string() + " 的副本（" +
                                 written.error().message + "），已拒绝执行");
        }
        out.frozen_origins_.push_back("file:" + named.string());
        out.copies_.push_back(named);
      } else if (::access(file.c_str(), R_OK) != 0) {
        continue;  // as git skips it
      } else {
        auto copied = whole.copy(file, 0);
        if (!copied) return std::unexpected(copied.error());
        named = std::move(*copied);
      }
      copy += "[include]\n\tpath = " + gusd::quoted(named.string()) + "\n";
    }
    const auto write_top = [&](const std::string& name,
                               const std::string& text) -> std::expected<fs::path, std::string> {
      const fs::path top = out.folder_ / name;
      if (auto written = base::write_atomic(top, base::as_bytes(text), base::kPrivateFileMode); !written)
        return std::unexpected("git: 无法写入用户设置的副本（" + written.error().message + "），已拒绝执行");
      return top;
    };
    auto top = write_top(scope.name, copy);
    if (!top) return std::unexpected(top.error());
    out.environment_.emplace_back(scope.variable, top->string());
    if (scope.name == std::string_view("global")) {
      // The global settings come after the system's, and the helpers listed so far are emptied.
      auto narrow = write_top("global-without-helpers", copy + "[credential]\n\thelper = \"\"\n");
      if (!narrow) return std::unexpected(narrow.error());
      out.without_helpers_.emplace_back(scope.variable, narrow->string());
    } else {
      out.without_helpers_.emplace_back(scope.variable, top->string());
    }
  }
  return out;
}

}  // namespace agent
