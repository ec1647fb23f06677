/*
 * Finds, reads, writes, deletes and switches off custom commands stored as Markdown files. Loading
 * builds an ordered list of directories, scans them, turns relative paths into names, and keeps
 * the first usable file for a name. Saving runs the reverse: name to path, draft to text, then an
 * atomic write in the form the parser reads. Switching a command off leaves its file alone and
 * records its path in commands.json, which loading compares with the paths it found. One
 * process-wide mutex guards changes of that list; loading itself takes no lock.
 */
#include "agent/app/skills/command_files.hpp"
#include "agent/core/repo_write_gate.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/front_matter.hpp"
#include "agent/app/core/whole_file.hpp"
#include "agent/core/extractions.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace command_files_detail {

inline constexpr base::Logger kLog{"agent::app::commands"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Guards every read-change-write of config/commands.json in the process.
std::mutex& commands_config_lock() {
  // Shared by all callers and built on first use. It is not recursive, so code holding it must not
  // call set_command_enabled.
  static std::mutex lock;
  return lock;
}

std::string_view skip_byte_order_marks(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// One pair of matching ' or " around a value of two characters or more is removed.
std::string unquote_value(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Brackets are optional: "[a, b]" and "a, b" give the same pieces, "a" and " b", which reach
// front_matter_list_items with their spaces still on. An empty value yields one empty piece,
// because the loop also runs when start equals the size.
std::vector<std::string> skills_list(std::string_view value) {
  value = base::trim_unicode_space(value);
  if (value.starts_with('[')) value.remove_prefix(1);
  if (value.ends_with(']')) value.remove_suffix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    pieces.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return front_matter_list_items(pieces);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The first non-blank line of the body, trimmed, without leading "#" and "-", trimmed again.
std::string description_from_body(std::string_view body) {
  for (const auto line : split_md_lines(body)) {
    auto text = base::trim_unicode_space(line);
    // The first non-blank line decides even when it holds nothing but marks: "###" gives an empty
    // description and later lines are not tried. "## - x" gives "- x", as the stripping stops at
    // the space.
    if (text.empty()) continue;
    while (!text.empty() && (text.front() == '#' || text.front() == '-')) text.remove_prefix(1);
    return std::string(base::trim_unicode_space(text));
  }
  return {};
}

std::optional<std::string> read_command_text(const std::filesystem::path& path) {
  // Its head only, and only of a regular file: a FIFO or a device named like a command is skipped.
  auto head = read_regular_file_head(path, kCommandFileBytes);
  if (!head || !base::is_valid_utf8(head->bytes)) return std::nullopt;
  return std::move(head->bytes);
}

struct NamedFile {
  std::string name;
  std::filesystem::path path;
};

// Path to name, the reverse of command_path: git/commit.md under the root becomes "git:commit".
// The suffix test comes first, so there are three characters to cut off. A name that breaks the
// rules, such as that of Foo.md, is logged and left out.
void collect_command_file(const std::filesystem::path& root, const std::filesystem::path& file,
                          std::vector<NamedFile>& out) {
  const std::string file_name = file.filename().native();
  if (!file_name.ends_with(".md")) return;
  std::string name = base::lossy_path_text(file.lexically_relative(root));
  std::replace(name.begin(), name.end(), '/', ':');
  std::replace(name.begin(), name.end(), '\\', ':');
  name.resize(name.size() - 3);
  if (!is_valid_command_name(name)) {
    kLog.warn("自定义命令文件名不合规，忽略：" + file.string());
    return;
  }
  out.push_back(NamedFile{std::move(name), file});
}

// Walks depth first. The root is depth 0, so files up to eight directories below it are found. A
// directory that cannot be opened, for instance because it does not exist, adds nothing and is no
// error.
void scan_command_dir(const std::filesystem::path& root, const std::filesystem::path& dir, int depth,
                      std::vector<NamedFile>& out) {
  if (depth > kCommandDirDepth) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec) continue;
    // A link to a regular file counts as a command; a link to a directory is not followed, so
    // links cannot make the walk loop.
    if (std::filesystem::is_symlink(status)) {
      if (std::filesystem::is_regular_file(it->path(), status_ec) && !status_ec)
        collect_command_file(root, it->path(), out);
    } else if (std::filesystem::is_directory(status)) {
      scan_command_dir(root, it->path(), depth + 1, out);
    } else {
      collect_command_file(root, it->path(), out);
    }
  }
}

// Does not follow links, so a ".git" that is a file, a directory or even a dangling link counts.
bool has_entry(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The workspace root and its ancestors up to the nearest one holding ".git"; the root alone when
// none of them does.
std::vector<std::filesystem::path> search_dirs(const std::filesystem::path& ws_root) {
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path dir = ws_root;
  // Looks at 25 directories at most, the workspace root being step 0. With /r/.git and a root of
  // /r/a/b the result is /r/a/b, /r/a, /r: nearest first, which load_user_commands turns into
  // precedence.
  for (int step = 0; step <= kCommandAncestorWalk; ++step) {
    dirs.push_back(dir);
    if (has_entry(dir / ".git")) return dirs;
    const auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return {ws_root};
}

// Writes the form parse_command_file reads. Blank fields are left out rather than written empty,
// because a description key that is present but empty would stop the loader from taking a
// description from the body.
std::string command_file_text(const CommandDraft& draft) {
  std::string text = "---\n";
  if (const auto d = base::trim_unicode_space(draft.description); !d.empty())
    text += "description: " + std::string(d) + "\n";
  if (draft.argument_hint) {
    if (const auto h = base::trim_unicode_space(*draft.argument_hint); !h.empty())
      text += "argument-hint: " + std::string(h) + "\n";
  }
  if (!draft.skills.empty()) {
    text += "skills: [";
    for (std::size_t i = 0; i < draft.skills.size(); ++i) text += (i > 0 ? ", " : "") + draft.skills[i];
    text += "]\n";
  }
  if (draft.disable_noninteractive) text += "disable-noninteractive: true\n";
  // The blank line after the closing mark comes back as a leading newline of the parsed body;
  // command_rows_json strips it for the editor.
  text += "---\n\n";
  text += draft.body;
  return text;
}

// Needs a name that passed is_valid_command_name: that check rules out dots, slashes and a leading
// colon, so the relative part can be neither absolute nor contain "..". "git:commit" becomes
// git/commit.md.
std::filesystem::path command_path(const std::filesystem::path& dir, std::string_view name) {
  std::string relative(name);
  std::replace(relative.begin(), relative.end(), ':', '/');
  return dir / (relative + ".md");
}

// Compares whole path components, so /d/commands-old/x.md is not inside /d/commands although the
// text starts alike. Both paths must already be canonical, since ".." and links are not resolved
// here.
bool inside(const std::filesystem::path& file, const std::filesystem::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

}  // namespace command_files_detail

UserCommandLocations user_commands_locations(const std::filesystem::path& root,
                                             const std::optional<std::filesystem::path>& home) {
  UserCommandLocations locations{root / "data" / "commands", root / "config" / "commands.json", std::nullopt};
  if (home && !home->empty()) locations.home_commands_dir = *home / ".agents" / "commands";
  return locations;
}

bool is_valid_command_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower_or_digit(c) || c == '_' || c == '-' || c == ':'; });
}

// Without an opening "---" the whole text is the body. Keys are read line by line: the last value
// of a repeated key wins, and unknown keys are ignored.
CommandFrontMatter parse_command_file(std::string_view text) {
  namespace cfd = command_files_detail;
  const auto source = cfd::skip_byte_order_marks(text);
  CommandFrontMatter front;
  const auto lines = split_md_lines(source);
  if (lines.empty() || base::trim_unicode_space(lines.front()) != "---") {
    front.body = std::string(source);
    return front;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (base::trim_unicode_space(lines[i]) == "---") {
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (j > i + 1) front.body += '\n';
        front.body += lines[j];
      }
      return front;
    }
    const auto line = base::trim_unicode_space_end(lines[i]);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    // Splits at the first colon, so "description: a: b" keeps the value "a: b".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = base::trim_unicode_space(line.substr(0, colon));
    const std::string value = cfd::unquote_value(base::trim_unicode_space(line.substr(colon + 1)));
    if (key == "description") {
      front.description = value;
    } else if (key == "argument-hint") {
      front.argument_hint = value;
    } else if (key == "skills") {
      front.skills = cfd::skills_list(value);
    } else if (key == "disable-noninteractive") {
      const auto lower = cfd::ascii_lower(value);
      front.disable_noninteractive = lower == "true" || lower == "yes";
    }
  }
  // No closing "---" was found: the whole text, opening mark included, becomes the body, while
  // keys read on the way stay set.
  front.body = std::string(source);
  return front;
}

std::vector<UserCommand> load_user_commands(const UserCommandLocations& locations,
                                            const std::optional<std::filesystem::path>& ws_root) {
  namespace cfd = command_files_detail;
  const auto disabled_list = read_disabled_commands(locations.commands_json);
  // Earlier sources win a name, so reordering this list changes which command runs. The home
  // directory is tagged Workspace too, which makes its commands read-only in the listing.
  std::vector<std::pair<std::filesystem::path, CommandSource>> sources = {
      {locations.commands_dir, CommandSource::User}};
  if (locations.home_commands_dir)
    sources.emplace_back(*locations.home_commands_dir, CommandSource::Workspace);
  if (ws_root) {
    for (const auto& dir : cfd::search_dirs(*ws_root)) {
      sources.emplace_back(dir / ".rivid" / "commands", CommandSource::Workspace);
      sources.emplace_back(dir / ".agents" / "commands", CommandSource::Workspace);
    }
  }
  std::vector<UserCommand> commands;
  std::set<std::string, std::less<>> taken;
  for (const auto& [dir, source] : sources) {
    std::vector<cfd::NamedFile> files;
    cfd::scan_command_dir(dir, dir, 0, files);
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& file : files) {
      if (taken.contains(file.name)) {
        cfd::kLog.warn("自定义命令「" + file.name + "」同名重复，后者忽略：" + file.path.string());
        continue;
      }
      const auto text = cfd::read_command_text(file.path);
      if (!text) continue;
      auto front = parse_command_file(*text);
      std::string description =
          front.description ? std::move(*front.description) : cfd::description_from_body(front.body);
      if (description.empty() && base::trim_unicode_space(front.body).empty()) {
        cfd::kLog.warn("自定义命令「" + file.name + "」描述与正文全空，丢弃：" + file.path.string());
        continue;
      }
      // The name is taken only here, after the read and the emptiness test, so an unusable file
      // leaves it free for a later source. A disabled file does take its name, and so still hides
      // files of that name further down.
      taken.insert(file.name);
      UserCommand command;
      command.name = std::move(file.name);
      command.description = std::string(first_chars(description, kCommandDescriptionChars));
      command.argument_hint = std::move(front.argument_hint);
      command.skills = std::move(front.skills);
      command.disable_noninteractive = front.disable_noninteractive;
      command.body = std::move(front.body);
      // Compares the paths as written, component by component and without touching the disk, so
      // commands.json must hold the path in the form the scan produces.
      command.disabled = std::any_of(disabled_list.begin(), disabled_list.end(), [&](const std::string& p) {
        return std::filesystem::path(p) == file.path;
      });
      command.path = std::move(file.path);
      command.source = source;
      commands.push_back(std::move(command));
    }
  }
  return commands;
}

std::vector<std::string> read_disabled_commands(const std::filesystem::path& commands_json) {
  std::vector<std::string> list;
  const auto text = agent::read_text_file(commands_json);
  if (!text) return list;
  const auto value = base::parse_json_text(*text, base::decode_json_value);
  if (!value || !value->is_object()) return list;
  const auto disabled = value->find("disabled");
  if (disabled == value->end() || !disabled->is_array()) return list;
  for (const auto& item : *disabled)
    if (item.is_string()) list.push_back(item.get<std::string>());
  return list;
}

std::expected<void, std::string> set_command_enabled(const UserCommandLocations& locations,
                                                     std::string_view path, bool enabled) {
  namespace cfd = command_files_detail;
  std::lock_guard lock(cfd::commands_config_lock());
  auto list = read_disabled_commands(locations.commands_json);
  if (enabled) {
    // Drops every copy of the path, while the other branch adds it only when absent, so repeating
    // either call leaves the list as it was.
    std::erase(list, path);
  } else if (std::find(list.begin(), list.end(), path) == list.end()) {
    list.emplace_back(path);
  }
  std::error_code ec;
  std::filesystem::create_directories(locations.commands_json.parent_path(), ec);
  if (ec) return std::unexpected("创建配置目录失败：" + base::os_error_text(ec.value()));
  const std::string text = base::Json{{"disabled", list}}.dump(2);
  if (auto written = base::write_atomic(locations.commands_json, base::as_bytes(text)); !written)
    return std::unexpected("写命令配置失败：" + written.error().message);
  return {};
}

std::expected<std::filesystem::path, std::string> save_user_command(
    const UserCommandLocations& locations, const CommandDraft& draft,
    const std::optional<std::filesystem::path>& ws_root) {
  namespace cfd = command_files_detail;
  if (!is_valid_command_name(draft.name))
    return std::unexpected(
        std::string("命令名只能用小写字母、数字、下划线、连字符或冒号，以字母或数字开头，不超过 64 个字符"));
  if (base::trim_unicode_space(draft.description).empty() && base::trim_unicode_space(draft.body).empty())
    return std::unexpected(std::string("描述与正文不能同时为空"));
  const auto dir = ws_root ? *ws_root / ".agents" / "commands" : locations.commands_dir;
  const auto file = cfd::command_path(dir, draft.name);
  // The pass is asked for before the first directory is made, so a refusal returns with nothing
  // created, and it stays in scope until after the write.
  auto pass = repo_write_pass({file});
  if (!pass) return std::unexpected(pass.error());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("创建命令目录失败：" + base::os_error_text(ec.value()));
  const std::string text = cfd::command_file_text(draft);
  if (auto written = base::write_atomic(file, base::as_bytes(text)); !written)
    return std::unexpected("写命令文件失败：" + written.error().message);
  return file;
}

std::expected<void, std::string> delete_user_command(const std::filesystem::path& commands_dir,
                                                     std::string_view name) {
  namespace cfd = command_files_detail;
  if (!is_valid_command_name(name)) return std::unexpected(std::string("命令名不合规"));
  std::error_code ec;
  // canonical fails when the file does not exist, which this error reports. It also resolves
  // links, so the check against the directory below judges the file's real location.
  const auto file = std::filesystem::canonical(cfd::command_path(commands_dir, name), ec);
  if (ec) return std::unexpected(std::string("命令不存在"));
  const auto dir = std::filesystem::canonical(commands_dir, ec);
  if (ec) return std::unexpected("解析命令目录失败：" + base::os_error_text(ec.value()));
  if (!cfd::inside(file, dir)) return std::unexpected(std::string("只能删除自定义命令"));
  // remove answers false without an error code when the file vanished in the meantime; ENOENT then
  // supplies the message.
  if (!std::filesystem::remove(file, ec) || ec)
    return std::unexpected("删除失败：" + base::os_error_text(ec ? ec.value() : ENOENT));
  // Clears just the direct parent, never the commands directory itself. A failure here is ignored,
  // as the command is already gone.
  const auto parent = file.parent_path();
  if (parent != dir && std::filesystem::is_empty(parent, ec) && !ec) std::filesystem::remove(parent, ec);
  return {};
}

}  // namespace agent::app
