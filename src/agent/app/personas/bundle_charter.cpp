#include "agent/app/personas/bundle_charter.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace agent::app::bundle_charter_detail {

constexpr std::string_view kFence = "---";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) { return base::trim_unicode_space(text); }

// The lines of `text` split at LF, each without a CR before its LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return lines;
}

// "---" with only white space after it.
bool closes_block(std::string_view line) {
  return line.starts_with(kFence) && trim(line.substr(kFence.size())).empty();
}

struct Entry {
  std::string key;
  std::vector<std::string> values;
};

std::vector<std::string> value_list(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    std::string_view rest = value.substr(1, value.size() - 2);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (!value.empty()) {
    out.emplace_back(value);
  }
  return out;
}

const std::vector<std::string>* first_entry(const std::vector<Entry>& entries, std::string_view key) {
  const auto it = std::ranges::find_if(entries, [key](const Entry& e) { return e.key == key; });
  return it == entries.end() ? nullptr : &it->values;
}

std::optional<std::string> first_value(const std::vector<Entry>& entries, std::string_view key) {
  const auto* values = first_entry(entries, key);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front();
}

std::string joined_trimmed(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string body;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) body += '\n';
    body += lines[i];
  }
  return std::string(trim(body));
}

void push_frontmatter_line(std::string& out, std::string_view key, std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return;
  std::string line(trimmed);
  std::ranges::replace(line, '\n', ' ');
  out += key;
  out += ": ";
  out += line;
  out += '\n';
}

}  // namespace agent::app::bundle_charter_detail

namespace agent::app {

CharterFile parse_charter_file(std::string_view text, std::string_view default_id) {
  using namespace bundle_charter_detail;
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  CharterFile out;
  out.id = std::string(default_id);
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || trim(lines[0]) != kFence) {
    out.prompt = std::string(trim(text));
    return out;
  }

  std::vector<Entry> entries;
  std::optional<std::size_t> current;  // index of the entry that "- " items extend
  std::optional<std::size_t> body_start;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (closes_block(line)) {
      body_start = i + 1;
      break;
    }
    const std::string_view trimmed = trim(line);
    if (trimmed.size() >= 2 && trimmed.starts_with("- ")) {
      if (current) {
        // Items extend the first entry of the current key, not the latest one.
        const std::string& key = entries[*current].key;
        const auto first = std::ranges::find_if(entries, [&key](const Entry& e) { return e.key == key; });
        first->values.emplace_back(trim(trimmed.substr(2)));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    entries.push_back(
        Entry{std::string(trim(line.substr(0, colon))), value_list(trim(line.substr(colon + 1)))});
    current = entries.size() - 1;
  }

  out.name = first_value(entries, "name").value_or("");
  out.title = first_value(entries, "title").value_or("");
  out.brief = first_value(entries, "brief").value_or("");
  if (const auto* tools = first_entry(entries, "tools")) out.tools = *tools;
  out.deny_tools = first_value(entries, "tools-mode") == "deny";
  out.model = first_value(entries, "model");
  out.expert = first_value(entries, "expert");
  out.agent = first_value(entries, "agent");
  if (auto id = first_value(entries, "id")) out.id = std::move(*id);
  if (body_start) out.prompt = joined_trimmed(lines, *body_start);
  return out;
}

std::string render_charter_file(const CharterFile& charter) {
  using namespace bundle_charter_detail;
  std::string out = "---\n";
  push_frontmatter_line(out, "name", charter.name);
  push_frontmatter_line(out, "title", charter.title);
  push_frontmatter_line(out, "brief", charter.brief);
  if (!charter.tools.empty()) {
    if (charter.deny_tools) out += "tools-mode: deny\n";
    out += "tools:\n";
    for (const auto& tool : charter.tools) out += "  - " + tool + "\n";
  }
  push_frontmatter_line(out, "model", charter.model.value_or(""));
  push_frontmatter_line(out, "expert", charter.expert.value_or(""));
  push_frontmatter_line(out, "agent", charter.agent.value_or(""));
  push_frontmatter_line(out, "id", charter.id);
  out += "---\n";
  if (!charter.prompt.empty()) {
    out += '\n';
    out += trim(charter.prompt);
    out += '\n';
  }
  return out;
}

}  // namespace agent::app
