#include "agent/app/workspaces/run_file_owners.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/run_files.hpp"
#include "agent/app/hooks/hooks_file.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/ws_scope.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app::run_file_owners_detail {

namespace fs = std::filesystem;

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string joined(const std::string& head, const std::vector<std::string>& rest) {
  std::string out = head;
  for (const std::string& word : rest) out += " " + word;
  return out;
}

std::string trusted_word(bool trusted, const std::string& kind, const std::string& label) {
  return trusted ? "此文件由已信任的" + kind + "「" + label + "」运行"
                 : "此文件由" + kind + "「" + label + "」运行（尚未信任，信任后即照它运行）";
}

bool names(const fs::path& root, const std::vector<std::string>& words, const fs::path& place) {
  const auto named = named_run_paths(root, root, words);
  return std::ranges::find(named, place) != named.end();
}

// The entry of the workspace at `dir` that runs `place` (written under the canonical root `root`).
std::optional<std::string> entry_running(const fs::path& dir, const fs::path& root, const fs::path& place,
                                         const TrustStore& hook_trust, const TrustStore& mcp_trust) {
  for (const HookRowStatus& status : workspace_hook_rows_with_trust(hook_trust, dir)) {
    std::vector<std::string> words{status.row.command};
    words.insert(words.end(), status.row.args.begin(), status.row.args.end());
    if (!names(root, words, place)) continue;
    const std::string line =
        status.row.type == "process" ? joined(status.row.command, status.row.args) : status.row.command;
    return trusted_word(status.trusted, "工作区钩子", status.row.event + ": " + line);
  }
  for (const WorkspaceConnector& connector : ws_mcp_load(mcp_trust, dir)) {
    const auto* stdio = std::get_if<mcp::StdioTransport>(&connector.entry.transport);
    if (!stdio) continue;
    std::vector<std::string> words{stdio->command};
    words.insert(words.end(), stdio->args.begin(), stdio->args.end());
    for (const auto& [name, value] : stdio->env) words.push_back(value);
    if (!names(root, words, place)) continue;
    return trusted_word(connector.trusted, "工作区连接器",
                        connector.name + ": " + joined(stdio->command, stdio->args));
  }
  return std::nullopt;
}

// A word of the user's line with the home folder written out as the shell writes it: `~/`, `$HOME`
// and `${HOME}` (a hook keeps the application's HOME).
std::string home_written(std::string word) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return word;
  const std::string folder(home);
  for (const std::string_view name : {std::string_view("\"${HOME}\""), std::string_view("\"$HOME\""),
                                      std::string_view("${HOME}"), std::string_view("$HOME")})
    for (auto at = word.find(name); at != std::string::npos; at = word.find(name, at + folder.size()))
      word.replace(at, name.size(), folder);
  constexpr std::string_view kBefore = " \t\r\n;|&()'\"`=:";
  for (auto at = word.find("~/"); at != std::string::npos; at = word.find("~/", at + 1)) {
    if (at != 0 && kBefore.find(word[at - 1]) == std::string_view::npos) continue;
    word.replace(at, 1, folder);
    at += folder.size() - 1;
  }
  return word;
}

// Whether the words of a user's entry name one of `places` (canonical, inside the workspaces whose
// canonical roots are `bases`). The user writes places as they know them, not as the workspace is
// registered: through a link (`~/bin/notify.sh` leading into the workspace, a home folder reached
// by a link), so each named place counts where it leads too. A relative word runs from the
// application's own folder, or is read from a workspace root.
bool user_names(const std::vector<fs::path>& bases, std::vector<std::string> words,
                const std::set<fs::path>& places) {
  for (std::string& word : words) word = home_written(std::move(word));
  for (const fs::path& base : bases) {
    for (const fs::path& named : named_run_paths("/", base, words)) {
      if (places.contains(named) || places.contains(place_led_to(named))) return true;
    }
  }
  return false;
}

// The user's own hook or connector that runs one of `places` (inside the workspaces at the
// canonical `roots`): what the user wrote there is theirs, but the script it names is a workspace
// file the model can write. The two files are read once for all the workspaces; a file that does
// not read names nothing (its rows run nothing either).
std::optional<std::string> user_entry_running(std::vector<fs::path> bases, const std::set<fs::path>& places,
                                              const fs::path& user_hooks, const fs::path& user_mcp) {
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec && std::ranges::find(bases, cwd) == bases.end())
    bases.push_back(std::move(cwd));
  if (!user_hooks.empty()) {
    if (auto text = read_hooks_text(user_hooks)) {
      if (auto config = decode_hooks_config(base::as_bytes(*text))) {
        for (const HookRow& row : config->hooks) {
          std::vector<std::string> words{row.command};
          words.insert(words.end(), row.args.begin(), row.args.end());
          if (!user_names(bases, std::move(words), places)) continue;
          const std::string line = row.type == "process" ? joined(row.command, row.args) : row.command;
          return "此文件由用户级钩子「" + row.event + ": " + line + "」运行";
        }
      }
    }
  }
  if (!user_mcp.empty()) {
    if (auto config = mcp::load_mcp_config(user_mcp)) {
      for (const auto& [name, entry] : *config) {
        const auto* stdio = std::get_if<mcp::StdioTransport>(&entry.transport);
        if (!stdio) continue;
        std::vector<std::string> words{stdio->command};
        words.insert(words.end(), stdio->args.begin(), stdio->args.end());
        for (const auto& [key, value] : stdio->env) words.push_back(value);
        if (!user_names(bases, std::move(words), places)) continue;
        return "此文件由用户级连接器「" + name + ": " + joined(stdio->command, stdio->args) + "」运行";
      }
    }
  }
  return std::nullopt;
}

// A place inside a workspace's `.agents`, by what lies there.
std::optional<std::string> agents_folder_entry(const fs::path& rel) {
  auto part = rel.begin();
  if (part == rel.end() || *part != ".agents") return std::nullopt;
  ++part;
  if (part == rel.end()) return "此处是工作区的 .agents 目录（其中的钩子、连接器与插件会被运行）";
  if (*part == "hooks.json") return "此文件是工作区的钩子文件 .agents/hooks.json（其中的钩子会被运行）";
  if (*part == "mcp.json") return "此文件是工作区的连接器文件 .agents/mcp.json（其中的连接器会被启动）";
  if (*part == "plugins" && std::next(part) != rel.end())
    return "此文件属于工作区插件「" + base::lossy_path_text(*std::next(part)) +
           "」（插件的钩子、连接器、子代理与技能会被运行）";
  return "此文件位于工作区的 .agents 目录（其中的钩子、连接器与插件会被运行）";
}

bool has_agents_component(const fs::path& place) {
  return std::ranges::any_of(place, [](const fs::path& part) {
    std::string text = part.string();
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == ".agents";
  });
}

}  // namespace agent::app::run_file_owners_detail

namespace agent::app {

namespace rfo = run_file_owners_detail;

void WorkspaceRunFileOwners::attach(std::shared_ptr<WorkspaceRegistry> workspaces) {
  std::lock_guard held(lock_);
  workspaces_ = std::move(workspaces);
}

std::optional<std::string> WorkspaceRunFileOwners::runner_of(const std::filesystem::path& place) const {
  std::shared_ptr<WorkspaceRegistry> workspaces;
  {
    std::lock_guard held(lock_);
    workspaces = workspaces_.lock();
  }
  const TrustStore hook_trust(hook_trust_);
  const TrustStore mcp_trust(mcp_trust_);
  // The workspaces holding the place, and the place under each one's canonical root, for the
  // user's own entries, read once after the workspaces' own.
  std::vector<std::filesystem::path> holding;
  std::set<std::filesystem::path> places;
  if (workspaces) {
    for (const std::filesystem::path& dir : ws_scope_dirs(workspaces.get())) {
      const std::filesystem::path root(canonical_path_string(dir));
      for (const std::filesystem::path& form : {root, normalize_path(dir)}) {
        if (place == form || !rfo::inside(place, form)) continue;
        const std::filesystem::path rel = place.lexically_relative(form);
        const std::filesystem::path at = normalize_path(root / rel);
        if (auto entry = rfo::entry_running(dir, root, at, hook_trust, mcp_trust)) return entry;
        if (auto entry = rfo::agents_folder_entry(rel)) return entry;
        if (std::ranges::find(holding, root) == holding.end()) holding.push_back(root);
        places.insert(at);
      }
    }
  }
  if (!places.empty())
    if (auto entry = rfo::user_entry_running(std::move(holding), places, user_hooks_, user_mcp_)) return entry;
  if (rfo::has_agents_component(place))
    return "此处位于 .agents 目录（工作区的钩子、连接器与插件放在这里，会被运行）";
  return std::nullopt;
}

}  // namespace agent::app
