#include "agent/app/turn/project_rules.hpp"

#include "agent/app/core/whole_file.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app::project_rules_detail {

namespace fs = std::filesystem;

constexpr std::string_view kRuleFileNames[] = {"AGENTS.md", "CLAUDE.md"};

constexpr std::string_view kSectionHead =
    "\n\n# agentsMd\nCodebase and user instructions are shown below. Be sure to adhere to these "
    "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them "
    "exactly as written.\n\n";

// The file's head as text and whether it was cut; nothing for what is not a readable regular file.
std::optional<std::pair<std::string, bool>> read_rule_text(const fs::path& path) {
  auto head = read_regular_file_head(path, kRuleFileMaxBytes);
  if (!head) return std::nullopt;
  return std::pair{base::lossy_utf8(base::as_bytes(head->bytes)), head->size > kRuleFileMaxBytes};
}

// The redirect target named by a rules file's trimmed text, when the text is one.
std::optional<std::string_view> redirect_target(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > kRuleRedirectMaxBytes || trimmed.front() != '@')
    return std::nullopt;
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return base::trim_unicode_space(trimmed.substr(1));
}

// Relative, not empty, and no piece between "/" or "\" separators is "..".
bool acceptable_target(std::string_view target) {
  if (target.empty() || fs::path(target).is_absolute()) return false;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find_first_of("/\\", start), target.size());
    if (target.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The file a redirect names, read; nothing when the target leaves the directory tree (links
// resolved) or cannot be read.
std::optional<RuleFile> follow_redirect(const fs::path& dir, std::string_view target, RuleLevel level) {
  if (!acceptable_target(target)) return std::nullopt;
  const fs::path joined = dir / fs::path(target);
  if (!workspace_path_contained(dir, joined)) return std::nullopt;
  auto read = read_rule_text(joined);
  if (!read) return std::nullopt;
  return RuleFile{joined, std::move(read->first), level, read->second};
}

}  // namespace agent::app::project_rules_detail

namespace agent::app {

namespace prd = project_rules_detail;
namespace fs = std::filesystem;

std::optional<RuleFile> read_rule_file(const fs::path& dir, RuleLevel level) {
  for (const std::string_view name : prd::kRuleFileNames) {
    const fs::path path = dir / name;
    auto read = prd::read_rule_text(path);
    if (!read) continue;
    const std::string_view trimmed = base::trim_unicode_space(read->first);
    if (const auto target = prd::redirect_target(trimmed)) {
      if (auto followed = prd::follow_redirect(dir, *target, level)) return followed;
      continue;
    }
    if (trimmed.empty()) continue;
    return RuleFile{path, std::move(read->first), level, read->second};
  }
  return std::nullopt;
}

std::vector<RuleFile> collect_project_rules(const std::optional<fs::path>& user_dir,
                                            const std::optional<fs::path>& workspace_dir) {
  std::vector<RuleFile> files;
  if (user_dir) {
    if (auto file = read_rule_file(*user_dir, RuleLevel::User)) files.push_back(std::move(*file));
  }
  if (workspace_dir) {
    if (auto file = read_rule_file(*workspace_dir, RuleLevel::Workspace)) files.push_back(std::move(*file));
  }
  return files;
}

std::optional<std::string> render_rule_file(const RuleFile& file) {
  std::string body = file.text;
  if (file.truncated) {
    const fs::path name = file.path.filename();
    body += "\n\n[File truncated: " + base::lossy_path_text(name.empty() ? file.path : name) + "]";
  }
  const std::string_view trimmed = base::trim_unicode_space(body);
  if (trimmed.empty()) return std::nullopt;
  const std::string_view level =
      file.level == RuleLevel::User ? "user default instructions" : "workspace instructions";
  std::string out = "Contents of " + display_path(file.path) + " (";
  out += level;
  out += "):\n\n";
  out += trimmed;
  return out;
}

std::optional<std::string> agents_md_section(const std::vector<RuleFile>& files) {
  std::string joined;
  for (const auto& file : files) {
    auto rendered = render_rule_file(file);
    if (!rendered) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += *rendered;
  }
  if (joined.empty()) return std::nullopt;
  return std::string(prd::kSectionHead) + joined;
}

std::string project_rules_section(const std::optional<fs::path>& config_dir,
                                  const std::optional<fs::path>& workspace_root) {
  return agents_md_section(collect_project_rules(config_dir, workspace_root)).value_or(std::string{});
}

std::optional<std::string> ProjectRulesFiles::rules_for(const std::optional<fs::path>& dir) const {
  return agents_md_section(collect_project_rules(config_dir_, dir));
}

}  // namespace agent::app
