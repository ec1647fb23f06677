/*
 * Keeps a workspace's sub-agents as Markdown files in .agents/agents, one agent per file, with
 * settings in the front matter and the system prompt as the body. Listing reads each file, parses
 * it and then stamps the workspace on the result; saving renders a spec in the form the parser
 * reads back. The parser draws on two readers of the same front matter: parse_md_frontmatter for
 * name, display, description and body, and the line scanners here for the other keys. Writing and
 * deleting obtain a repo_write_pass before they touch the disk. No state is held between calls.
 */
#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/core/repo_write_gate.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "agent/app/core/front_matter.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"
#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_agents_detail {

namespace fs = std::filesystem;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) { return base::trim_unicode_space(text); }

// Removes whole runs of the quote at both ends, paired or not: ""a" becomes a.
std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// Always yields at least one piece: "a,,b" gives a, an empty piece and b, and an empty text gives
// one empty piece. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The text between the opening "---" and the next "---" anywhere after it (or the end); empty when
// the text does not open with "---".
std::string_view frontmatter_text(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Trailing white space does not matter: every line of the block is trimmed when read.
  const std::string_view rest = trim(text);
  if (!rest.starts_with("---")) return {};
  const std::string_view after = rest.substr(3);
  return after.substr(0, after.find("---"));
}

// The names of the `tools` lines: inline lists ("a, b" or "[a, 'b']") and "- name" block items.
std::vector<std::string> tool_names(std::string_view frontmatter) {
  std::vector<std::string> names;
  bool in_block = false;
  for (std::string_view raw : split_at(frontmatter, '\n')) {
    const std::string_view line = trim(raw);
    if (in_block) {
      if (line.starts_with("- ")) {
        names.emplace_back(trim(line.substr(2)));
        continue;
      }
      in_block = false;
      continue;
    }
    // The colon must follow directly, so a "tools-mode:" line is not taken for a list of tools.
    if (!line.starts_with("tools:")) continue;
    std::string_view value = trim(line.substr(6));
    if (value.empty()) {
      in_block = true;
      continue;
    }
    // Both brackets must be present, so the value has at least two characters and size() - 2
    // cannot wrap. From "[a, 'b']" the pieces a and " 'b'" become a and b; "[]" leaves one empty
    // piece, dropped below.
    if (value.starts_with('[') && value.ends_with(']')) value = value.substr(1, value.size() - 2);
    for (std::string_view piece : split_at(value, ',')) {
      const std::string_view name = strip_all(strip_all(trim(piece), '"'), '\'');
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  // Regular files only, opened without blocking and bounded: a link to a device in a repository
  // is not read without end.
  auto text = base::read_stored_file(path);
  // A failed read, a read that yields no text and bytes that are not UTF-8 all end the same way,
  // so the caller cannot tell them apart.
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  return std::move(**text);
}

}  // namespace workspace_agents_detail

namespace wad = workspace_agents_detail;
namespace fs = std::filesystem;

// ASCII only. Slashes and dots are refused, so a name that passes makes a file name directly
// within the agents folder.
bool is_snake_case_name(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

fs::path workspace_agent_file_path(const fs::path& root, std::string_view name) {
  return root / ".agents" / "agents" / (std::string(name) + ".md");
}

std::optional<std::string> frontmatter_line_value(std::string_view frontmatter, std::string_view key) {
  for (std::string_view raw : wad::split_at(frontmatter, '\n')) {
    const std::string_view line = wad::trim(raw);
    // The size test keeps line[key.size()] in range, and the colon test stops "tools" from
    // matching "tools-mode: deny". A key with an empty value is passed over, so a later line with
    // the same key can still answer.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    const std::string_view value =
        wad::strip_all(wad::strip_all(wad::trim(line.substr(key.size() + 1)), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Fails only when the body is blank, since an agent without instructions is not usable. The
// resulting name may still be no snake_case name, because the stem is taken unchecked;
// list_workspace_agents drops such specs.
std::optional<AgentSpec> parse_workspace_agent_file(std::string_view text, std::string_view stem) {
  const FrontMatter parsed = parse_md_frontmatter(text);
  const std::string prompt(wad::trim(parsed.body));
  if (prompt.empty()) return std::nullopt;
  const std::string_view frontmatter = wad::frontmatter_text(text);

  AgentSpec spec;
  const std::string_view given = parsed.name ? wad::trim(*parsed.name) : std::string_view{};
  // A given name that is not snake_case falls back to the stem: "name: My Agent" in reviewer.md
  // gives reviewer.
  spec.name = !given.empty() && is_snake_case_name(given) ? std::string(given) : std::string(stem);
  const std::string_view display = parsed.display ? wad::trim(*parsed.display) : std::string_view{};
  if (!display.empty()) {
    spec.title = std::string(display);
  } else {
    // The title comes from "display", then a "title" line, then the agent's name.
    spec.title = frontmatter_line_value(frontmatter, "title").value_or(spec.name);
  }
  spec.description = parsed.description.value_or("");
  std::vector<std::string> names = wad::tool_names(frontmatter);
  // Tested before the mode: without names there is nothing to allow or deny, so the selection is
  // all tools.
  if (names.empty()) {
    spec.tools = ToolSelection::All{};
  } else if (frontmatter_line_value(frontmatter, "tools-mode") == "deny") {
    spec.tools = ToolSelection::Deny{std::move(names)};
  } else {
    spec.tools = ToolSelection::Allow{std::move(names)};
  }
  spec.model = frontmatter_line_value(frontmatter, "model");
  spec.system_prompt = prompt;
  // Only the exact text true grants it; an absent line, "True" or "yes" does not.
  spec.task_grant = frontmatter_line_value(frontmatter, "task") == "true";
  spec.mcp_groups = {};
  spec.enabled = true;
  spec.builtin = false;
  // The text does not say which workspace it came from; list_workspace_agents fills this in.
  spec.ws = std::nullopt;
  return spec;
}

// Writes optional lines only when they hold something, as the parser has a default for each. Title
// goes out as "display", the key the parser prefers.
std::string render_workspace_agent_file(const AgentSpec& spec) {
  std::string out = "---\nname: " + spec.name + "\n";
  const std::string_view title = wad::trim(spec.title);
  if (!title.empty()) out += "display: " + std::string(title) + "\n";
  const std::string_view description = wad::trim(spec.description);
  if (!description.empty()) out += "description: " + std::string(description) + "\n";
  const std::string_view model = spec.model ? wad::trim(*spec.model) : std::string_view{};
  if (!model.empty()) out += "model: " + std::string(model) + "\n";
  const std::vector<std::string>* names = nullptr;
  if (const auto* allow = std::get_if<ToolSelection::Allow>(&spec.tools)) names = &allow->names;
  const auto* deny = std::get_if<ToolSelection::Deny>(&spec.tools);
  if (deny != nullptr) names = &deny->names;
  // A selection of all tools has no names and so writes no line. Deny of a and b writes "tools: a,
  // b" followed by "tools-mode: deny"; Allow leaves the mode out, which the parser reads as allow.
  if (names != nullptr && !names->empty()) {
    out += "tools: ";
    for (std::size_t i = 0; i < names->size(); ++i) out += (i == 0 ? "" : ", ") + (*names)[i];
    out += "\n";
    if (deny != nullptr) out += "tools-mode: deny\n";
  }
  if (spec.task_grant) out += "task: true\n";
  out += "---\n\n" + std::string(wad::trim(spec.system_prompt)) + "\n";
  return out;
}

std::vector<AgentSpec> list_workspace_agents(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root / ".agents" / "agents", ec);
  // A workspace without the folder simply has no agents.
  if (ec) return {};
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code, so an entry whose kind cannot be read is skipped without disturbing
    // the iteration's own.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->path().extension() != ".md") continue;
    files.push_back(it->path());
  }
  // Directory iteration has no specified order; sorting keeps the list stable between calls.
  std::sort(files.begin(), files.end());
  std::error_code canon_ec;
  // Links and dots are resolved because `ws` is later compared as text. A root that cannot be
  // resolved is used as given.
  const fs::path canonical = fs::canonical(root, canon_ec);
  const std::string ws = display_path(canon_ec ? root : canonical);
  std::vector<AgentSpec> out;
  for (const auto& path : files) {
    auto text = wad::read_utf8_file(path);
    if (!text) continue;
    auto spec = parse_workspace_agent_file(*text, display_path(path.stem()));
    if (!spec || !is_snake_case_name(spec->name)) continue;
    spec->ws = ws;
    out.push_back(std::move(*spec));
  }
  return out;
}

base::Status write_workspace_agent_file(const fs::path& root, const AgentSpec& spec,
                                        std::optional<std::string_view> previous) {
  // Not into a git directory while a git call judges or reads it (through a link on the way).
  std::vector<fs::path> targets{workspace_agent_file_path(root, spec.name)};
  // A rename touches two files, so the pass must cover both.
  if (previous) targets.push_back(workspace_agent_file_path(root, *previous));
  auto pass = repo_write_pass(targets);
  if (!pass) return base::fail(pass.error(), base::ErrorKind::Io);
  std::error_code ec;
  fs::create_directories(root / ".agents" / "agents", ec);
  if (ec) return base::fail("创建目录失败：" + base::os_error_text(ec.value()), base::ErrorKind::Io);
  const std::string text = render_workspace_agent_file(spec);
  auto written = base::write_atomic(workspace_agent_file_path(root, spec.name), base::as_bytes(text));
  if (!written) return base::fail("写入子智能体文件失败：" + written.error().text(), base::ErrorKind::Io);
  // The old file goes only after the new one is written, so a failed write leaves the agent in
  // place. An unchanged name is excluded, or the file just written would be removed. A failed
  // removal is ignored and leaves both files.
  if (previous && *previous != spec.name && is_snake_case_name(*previous)) {
    std::error_code ignored;
    fs::remove(workspace_agent_file_path(root, *previous), ignored);
  }
  return {};
}

base::Status delete_workspace_agent_file(const fs::path& root, std::string_view name) {
  // Checked before the name becomes part of a path to remove.
  if (!is_snake_case_name(name)) {
    return base::fail(
        "名称「" + std::string(name) + "」无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）",
        base::ErrorKind::InvalidInput);
  }
  auto pass = repo_write_pass({workspace_agent_file_path(root, name)});
  if (!pass) return base::fail(pass.error(), base::ErrorKind::Io);
  std::error_code ec;
  fs::remove(workspace_agent_file_path(root, name), ec);
  // A file already gone counts as deleted, so deleting twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail("删除子智能体文件失败：" + base::os_error_text(ec.value()), base::ErrorKind::Io);
  }
  return {};
}

}  // namespace agent::app
