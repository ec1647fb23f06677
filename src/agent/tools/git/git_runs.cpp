#include "agent/tools/git/git_runs.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "agent/tools/git/git_held_run.hpp"

namespace agent::git_runs_detail {

// Settings of every run: no hook and no fsmonitor program runs, no remote of the "ext::" transport
// (which runs any command its URL names) is reached, no command enters a submodule that is not
// checked out, and no commit or fetch starts git's housekeeping (maintenance run --auto, gc
// --auto), which git runs as a process of its own session that leaves the call's process group and
// outlives the call and this process, or else inside the call past its time-out; whatever the
// repository allows. The user's own runs of git tidy the repository as before.
constexpr std::array<std::string_view, 12> kFixedSettings = {
    "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",   "-c", "protocol.ext.allow=never",
    "-c", "submodule.recurse=false",  "-c", "maintenance.auto=false", "-c", "gc.auto=0"};

// What this process's environment may say about where git finds a repository: never heard, the
// place is named on every run's command line.
constexpr std::array<const char*, 6> kPlaceEnvironment = {
    "GIT_DIR",        "GIT_WORK_TREE",        "GIT_COMMON_DIR",
    "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

}  // namespace agent::git_runs_detail

namespace agent {

namespace grd = git_runs_detail;

// The options that name the place, before the subcommand.
void git_add_place(const GitPlace& place, std::vector<std::string>& args) {
  args.push_back("--git-dir=" + place.git_dir.string());
  if (!place.work_tree.empty()) args.push_back("--work-tree=" + place.work_tree.string());
}

// The environment of every run: no editor, pager, askpass or terminal prompt, and no trace2
// output, which a setting would send to a file or socket of its choice ("0" wins over every
// setting; an empty value would not).
std::vector<std::pair<std::string, std::string>> git_quiet_environment() {
  return {{"GIT_EDITOR", ":"},          {"GIT_SEQUENCE_EDITOR", ":"}, {"GIT_PAGER", "cat"},
          {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""},          {"GIT_TRACE2", "0"},
          {"GIT_TRACE2_EVENT", "0"},    {"GIT_TRACE2_PERF", "0"}};
}

// The settings before the subcommand. A key holding "=" cannot pass through -c (git splits at the
// first "="), so those go through GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n> after any that this
// process's environment already holds.
void git_add_settings(const std::vector<std::pair<std::string, std::string>>& settings,
                      std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& env) {
  args.assign(grd::kFixedSettings.begin(), grd::kFixedSettings.end());
  std::size_t count = 0;
  if (const char* existing = std::getenv("GIT_CONFIG_COUNT")) {
    const std::string_view text(existing);
    std::from_chars(text.data(), text.data() + text.size(), count);
  }
  const std::size_t first = count;
  for (const auto& [key, value] : settings) {
    if (key == "core.gitproxy") {
      // A proxy command of this process's own environment already wins over every setting.
      if (std::getenv("GIT_PROXY_COMMAND") == nullptr) env.emplace_back("GIT_PROXY_COMMAND", value);
      continue;
    }
    if (key.find('=') == std::string::npos) {
      args.push_back("-c");
      args.push_back(key + "=" + value);
      continue;
    }
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), key);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  }
  if (count != first) env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

// Every run is confined by the kernel (git_confinement.hpp), and its whole group, git's transports
// and the helpers they start included, ends with this process (a kill -9 of it too).
ProcRunRequest git_request(std::vector<std::string> args, const std::filesystem::path& cwd,
                           const GitConfinement& confinement, RunBudget& budget,
                           const std::optional<CancelToken>& cancel) {
  ProcRunRequest request;
  request.landlock_ruleset = confinement.ruleset();
  request.group_dies_with_parent = true;
  request.env = confinement.environment();
  request.program = "git";
  request.args = std::move(args);
  request.cwd = cwd;
  request.env_remove.assign(grd::kPlaceEnvironment.begin(), grd::kPlaceEnvironment.end());
  request.timeout_ms = budget.timeout_ms;
  request.budget = &budget;
  request.cancel = cancel;
  return request;
}

// A run that reached git's exit (the other forms carry no exit code).
bool git_exited(const Json& result) {
  return result.contains("exit_code") && result["exit_code"].is_number();
}

// A hardened run of git on the repository at `place`, run in `cwd`, that only reads: its settings or
// its index.
ProcRunRequest git_probe_request(std::vector<std::string> tail, const GitPlace& place,
                                 const std::filesystem::path& cwd, const GitUserSettings& user,
                                 const GitConfinement& confinement, RunBudget& budget,
                                 const std::optional<CancelToken>& cancel) {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env = git_quiet_environment();
  env.insert(env.end(), user.environment().begin(), user.environment().end());
  git_add_settings({}, args, env);
  // A module directory gets a work tree too, else git would go to the one its settings name (and
  // fail when that is not checked out).
  git_add_place(place.work_tree.empty() ? GitPlace{place.git_dir, cwd} : place, args);
  args.insert(args.end(), tail.begin(), tail.end());
  ProcRunRequest request = git_request(std::move(args), cwd, confinement, budget, cancel);
  request.env.insert(request.env.end(), env.begin(), env.end());
  // Byte-wise matching: under a UTF-8 locale "." skips bytes that are not UTF-8, and a name made of
  // them would go unlisted.
  request.env.emplace_back("LC_ALL", "C");
  // A listing needs no remote.
  git_take_network_away(request);
  return request;
}

}  // namespace agent
