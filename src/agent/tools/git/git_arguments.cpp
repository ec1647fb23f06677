#include "agent/tools/git/git_arguments.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "agent/tools/git/git_places.hpp"

namespace agent::git_arguments_detail {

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
  for (auto known : kGitReadSubcommands)
    if (known == name) return true;
  for (auto known : kGitWriteSubcommands)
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

}  // namespace agent::git_arguments_detail

namespace agent {

namespace gad = git_arguments_detail;

std::optional<std::string> git_subcommand_refusal(std::string_view subcommand) {
  if (gad::listed(subcommand)) return std::nullopt;
  return "git: 子命令 '" + std::string(subcommand) +
         "' 不在白名单（读:" + gad::quoted_list(kGitReadSubcommands) +
         " 写:" + gad::quoted_list(kGitWriteSubcommands) + "）";
}

std::optional<std::string> git_arguments_refusal(std::string_view subcommand,
                                                 const std::vector<std::string>& given,
                                                 const std::filesystem::path& workspace, bool remote_checks) {
  for (const auto& arg : given) {
    if (gad::is_option(arg, "--output"))
      return "git: --output 不允许（会绕过文件写审批）；请把输出读回后用 fs_write 落盘";
  }
  for (const auto& arg : given) {
    if (gad::recurses(arg))
      return "git: --recurse-submodules 不允许（会进入子模块，运行子模块仓库配置的程序）";
  }
  for (const auto& arg : given) {
    if (gad::is_option(arg, "--ext-diff") || gad::is_option(arg, "--textconv")) {
      return "git: " + gad::quoted_list(std::array<std::string_view, 2>{"--ext-diff", "--textconv"}) +
             " 不允许（会执行仓库配置的外部命令，绕过子进程白名单）";
    }
  }
  if (subcommand == "remote" && remote_checks) return gad::remote_refusal(given, workspace);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> git_init_work_tree(const std::vector<std::string>& given,
                                                                     const std::filesystem::path& workspace) {
  auto folder = gad::init_folder(given, workspace);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return workspace;
  // Where git's own mkdir and chdir of the folder lead, its links followed.
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::absolute(workspace / **folder, ec);
  std::filesystem::path work_tree = ec ? workspace / **folder : std::filesystem::weakly_canonical(named, ec);
  if (ec) work_tree = named.lexically_normal();
  // The nearest name along the folder that exists must be a folder: git makes the rest.
  for (std::filesystem::path at = work_tree;; at = at.parent_path()) {
    const auto kind = std::filesystem::status(at, ec).type();
    if (kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::none) {
      if (kind != std::filesystem::file_type::directory)
        return std::unexpected("git: init 无法在 " + **folder + " 建立仓库：" + at.string() +
                               " 是已有的文件，不是目录，已拒绝执行");
      break;
    }
    if (at == at.parent_path()) break;
  }
  return work_tree;
}

std::vector<std::string> git_contacted_remotes(const std::vector<std::string>& given, bool& every_remote) {
  return gad::contacted(given, every_remote);
}

}  // namespace agent
