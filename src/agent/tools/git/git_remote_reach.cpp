#include "agent/tools/git/git_remote_reach.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/tools/git/git_runs.hpp"

namespace agent::git_remote_reach_detail {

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

}  // namespace agent::git_remote_reach_detail

namespace agent {

namespace grrd = git_remote_reach_detail;

namespace asio = boost::asio;

// The refusal of a call that may fetch from, or talk to, a path on this machine outside the
// workspace (git_remote_address_refusal), the addresses taken as git resolves them: a configured
// remote's fetch and push addresses after url.<base>.insteadOf, and an address named in the call
// rewritten the same way. The repository's own settings may name such a remote (a cloned or
// unpacked repository), so what they say is judged before every call, not only when the tool set
// it. The probes run as the settings listings do. Nothing when every address may be reached.
asio::awaitable<std::optional<ToolOutput>> git_remote_reach_refusal(
    const std::filesystem::path& workspace, const GitPlace& place, std::vector<std::string> targets,
    bool every_remote, const GitUserSettings& user, const GitConfinement& confinement, RunBudget& budget,
    const std::optional<CancelToken>& cancel) {
  if (targets.empty() && !every_remote) co_return std::nullopt;
  std::vector<std::string> list_args = {"remote"};
  Json listed = co_await proc_run_with_timeout(
      git_probe_request(std::move(list_args), place, workspace, user, confinement, budget, cancel));
  if (!git_exited(listed)) co_return ToolOutput{std::move(listed), true};
  auto remotes = grrd::probe_lines(listed);
  if (!remotes) co_return grrd::unreadable_address("列表");
  if (every_remote) {
    targets.insert(targets.end(), remotes->begin(), remotes->end());
    // The values of remotes.<group>: exit 1 when there is none.
    std::vector<std::string> group_args = {"config", "--get-regexp", "^remotes\\."};
    Json groups = co_await proc_run_with_timeout(
        git_probe_request(std::move(group_args), place, workspace, user, confinement, budget, cancel));
    if (!git_exited(groups)) co_return ToolOutput{std::move(groups), true};
    if (groups["exit_code"] != 1) {
      auto lines = grrd::probe_lines(groups);
      if (!lines) co_return grrd::unreadable_address("组");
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
    std::vector<std::vector<std::string>> probes = grrd::address_probes(target, configured);
    for (auto& probe : probes) {
      Json got = co_await proc_run_with_timeout(
          git_probe_request(std::move(probe), place, workspace, user, confinement, budget, cancel));
      if (!git_exited(got)) co_return ToolOutput{std::move(got), true};
      auto addresses = grrd::probe_lines(got);
      if (!addresses) co_return grrd::unreadable_address(target);
      for (const auto& address : *addresses)
        if (auto refusal = git_remote_address_refusal(workspace, address)) co_return json_error(*refusal);
    }
  }
  co_return std::nullopt;
}

}  // namespace agent
