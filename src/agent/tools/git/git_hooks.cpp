#include "agent/tools/git/git_hooks.hpp"

#include <unistd.h>

#include <algorithm>

namespace agent::git_hooks_detail {

constexpr std::string_view kReferenceTransaction = "reference-transaction";

// A long option as git's option parser takes it: `option` itself or a shortening of it of at least
// `shortest` characters, with or without "=" and a value.
bool long_option(std::string_view arg, std::string_view option, std::size_t shortest) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() >= shortest && option.starts_with(name);
}

// Whether the options after the verb (up to "--" or "--end-of-options", after which git reads every
// word as a name) give the short option `letter`, alone or among others in one word, or the long
// option `option` (or its shortening of at least `shortest` characters).
bool given_option(std::span<const std::string> args, char letter, std::string_view option,
                  std::size_t shortest) {
  for (const auto& arg : args) {
    if (arg == "--" || arg == "--end-of-options") break;
    if (arg.starts_with("--")) {
      if (long_option(arg, option, shortest)) return true;
    } else if (arg.size() > 1 && arg.starts_with('-') && arg.find(letter) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace agent::git_hooks_detail

namespace agent {

namespace ghd = git_hooks_detail;
namespace fs = std::filesystem;

std::vector<std::string_view> git_hooks_run_anyway(std::string_view subcommand,
                                                   const std::vector<std::string>& given) {
  if (subcommand != "remote") return {};
  const auto verb = std::ranges::find_if(given, [](const std::string& arg) { return !arg.starts_with('-'); });
  if (verb == given.end()) return {};
  const std::span<const std::string> rest(verb + 1, given.end());
  bool runs = false;
  if (*verb == "rename" || *verb == "remove" || *verb == "rm") {
    runs = true;
  } else if (*verb == "set-head") {
    runs = ghd::given_option(rest, 'd', "--delete", 3);
  } else if (*verb == "prune") {
    // "--no-dry-run" takes a dry run back: only a dry run without it runs nothing.
    const bool taken_back =
        std::ranges::any_of(rest, [](const std::string& arg) { return arg.starts_with("--no-"); });
    runs = taken_back || !ghd::given_option(rest, 'n', "--dry-run", 4);
  }
  if (!runs) return {};
  return {ghd::kReferenceTransaction};
}

std::optional<std::string> git_hook_refusal(std::string_view subcommand,
                                            const std::vector<std::string>& given, const GitPlace& place) {
  const auto hooks = git_hooks_run_anyway(subcommand, given);
  if (hooks.empty()) return std::nullopt;
  // git takes its hooks from the common directory, and runs one that this user may execute.
  const fs::path common = git_common_dir(place.git_dir).value_or(place.git_dir);
  for (const auto hook : hooks) {
    const fs::path path = common / "hooks" / hook;
    // A link there counts whatever it leads to now: what it leads to may lie in the work tree,
    // where a checkout writes a program of the repository's own commits with its mode.
    std::error_code ec;
    const bool link = fs::is_symlink(fs::symlink_status(path, ec));
    if (!link && ::access(path.c_str(), X_OK) != 0) continue;
    const auto verb =
        std::ranges::find_if(given, [](const std::string& arg) { return !arg.starts_with('-'); });
    return "git: 仓库有钩子 " + path.string() + "，git 的 remote " + *verb +
           " 不理会为每次调用指定的钩子目录，会运行这个钩子（" + std::string(hook) +
           "）；仓库里的程序不能经由 git 调用运行，已拒绝执行。要做这一操作，请先移走这个钩子";
  }
  return std::nullopt;
}

}  // namespace agent
