/*
 * Adjusts the arguments and environment of a git run before it starts, and turns git's complaint
 * about a transport it was not allowed to use into the refusal text.
 */
#include "agent/tools/git/git_held_run.hpp"

#include <algorithm>

#include "agent/tools/git/git_arguments.hpp"

namespace agent::git_held_run_detail {

// Where the settings of a run end: the place comes after them, the subcommand after the place.
std::vector<std::string>::iterator place_in(std::vector<std::string>& args) {
  // Without a --git-dir= argument this is the end, so an insertion there is appended.
  return std::ranges::find_if(args, [](const std::string& arg) { return arg.starts_with("--git-dir="); });
}

// How many bytes of git's line the cause keeps.
constexpr std::size_t kLineMax = 400;

}  // namespace agent::git_held_run_detail

namespace agent {

namespace ghr = git_held_run_detail;

bool git_read_call(std::string_view subcommand) {
  return std::ranges::find(kGitReadSubcommands, subcommand) != kGitReadSubcommands.end();
}

void git_keep_in_call(std::vector<std::string>& args) {
  // Git lets the last -c of a single-valued key win, so this overrides an earlier one; automatic
  // gc then stays in the foreground instead of outliving the call.
  args.insert(ghr::place_in(args), {"-c", "gc.autoDetach=false"});
}

void git_take_network_away(ProcRunRequest& request) {
  request.args.insert(ghr::place_in(request.args), {"-c", "credential.helper="});
  request.env.emplace_back("GIT_ALLOW_PROTOCOL", "");
}

std::optional<std::string> git_offline_fetch_refusal(std::string_view stderr_text) {
  for (std::size_t at = 0; at < stderr_text.size();) {
    const std::size_t end = std::min(stderr_text.find('\n', at), stderr_text.size());
    std::string_view line = stderr_text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("fatal: transport '") || line.find("' not allowed") == std::string_view::npos)
      continue;
    // The cut never splits a UTF-8 character: with one at bytes 399 to 401, byte 400 is a
    // continuation, so 399 bytes are kept.
    std::size_t kept = std::min(line.size(), ghr::kLineMax);
    while (kept > 0 && kept < line.size() && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) --kept;
    return "git: 只读的 git 调用（无需批准）不连接网络，也不运行凭据助手：git "
           "要从远端补取缺少的对象，没有取回（git "
           "的原因：" +
           std::string(line.substr(0, kept)) + (kept < line.size() ? "…" : "") + "）";
  }
  return std::nullopt;
}

}  // namespace agent
