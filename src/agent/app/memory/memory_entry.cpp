/*
 * Converts one memory fact between its file text, a MemoryEntry and JSON. Parsing cuts the text
 * into front matter and body, then walks the front matter line by line with a flag that tells
 * whether the current line belongs to the metadata block. Rendering flattens the values to single
 * lines and writes the same keys back, so a rendered fact with a non-empty name can be parsed
 * again.
 */
#include "agent/app/memory/memory_entry.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace agent::app {

namespace memory_entry_detail {

constexpr std::array<std::string_view, 4> kMemoryTypes = {"user", "feedback", "project", "reference"};

bool indented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::string_view trim_end_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

// "key: value" split at the first ": ", both sides trimmed; nothing without ": ".
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  // The split needs the space after the colon and uses the first match: "description: a: b" gives
  // the value "a: b", while "name:" alone gives nothing.
  const auto at = line.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{base::trim_unicode_space(line.substr(0, at)),
                   base::trim_unicode_space(line.substr(at + 2))};
}

}  // namespace memory_entry_detail

bool is_valid_memory_entry_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMemoryEntryIdLength) return false;
  for (const char c : id) {
    // Dots, slashes and underscores fail here, so an id cannot carry a path and kMemoryIndexId is
    // never a valid entry id.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string memory_entry_type(std::string_view written) {
  for (const auto type : memory_entry_detail::kMemoryTypes) {
    if (written == type) return std::string(type);
  }
  return "reference";
}

std::optional<MemoryEntry> parse_memory_entry_file(std::string_view text) {
  namespace d = memory_entry_detail;
  if (!text.starts_with("---\n")) return std::nullopt;
  // The search starts after the opening line, so the length close - 4 below cannot go negative.
  const auto close = text.find("\n---", 4);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view block = text.substr(4, close - 4);
  std::string_view body = text.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);

  MemoryEntry entry;
  std::string type;
  bool in_metadata = false;
  std::size_t from = 0;
  // The bound includes the block's size so that an empty last line is handled too. For "name: a",
  // size 7, the end is 7 and the next start 8, which ends the loop.
  while (from <= block.size()) {
    auto end = block.find('\n', from);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(from, end - from);
    from = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!d::indented(line)) {
      // Every unindented line sets the flag anew, so another key or an empty line closes the
      // metadata block, and indented lines after it are ignored.
      in_metadata = d::trim_end_space(line) == "metadata:";
      if (in_metadata) continue;
      if (auto kv = d::key_value(line)) {
        if (kv->first == "name") entry.name = kv->second;
        if (kv->first == "description") entry.description = kv->second;
      }
      continue;
    }
    if (!in_metadata) continue;
    if (auto kv = d::key_value(line)) {
      if (kv->first == "type") type = kv->second;
      if (kv->first == "origin_session_id") {
        // An empty value clears an origin read earlier, which keeps the rule that a present origin
        // is never empty.
        entry.origin_session_id =
            kv->second.empty() ? std::nullopt : std::optional<std::string>(std::string(kv->second));
      }
    }
  }
  if (entry.name.empty()) return std::nullopt;
  // A missing type is still the empty string here and becomes "reference".
  entry.entry_type = memory_entry_type(type);
  entry.content = std::string(base::trim_unicode_space(body));
  return entry;
}

std::string flatten_front_matter_value(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(base::trim_unicode_space(out));
}

std::string render_memory_entry_file(const MemoryEntry& entry, std::string_view content) {
  // Flattening keeps a value on its own line: a name "a\ntype: user" is written as "a type: user"
  // and cannot add a front matter line.
  std::string out =
      "---\nname: " + flatten_front_matter_value(entry.name) +
      "\ndescription: " + flatten_front_matter_value(entry.description) +
      "\nmetadata:\n  node_type: memory\n  type: " + flatten_front_matter_value(entry.entry_type) + "\n";
  if (entry.origin_session_id) {
    const auto origin = flatten_front_matter_value(*entry.origin_session_id);
    if (!origin.empty()) out += "  origin_session_id: " + origin + "\n";
  }
  out += "---\n\n";
  // The blank line before the content and the final line feed vanish when the body is trimmed on
  // parsing, so rewriting does not pile up empty lines.
  out += base::trim_unicode_space(content);
  out += '\n';
  return out;
}

base::Json memory_entry_json(const MemoryEntry& entry, bool with_content) {
  base::Json out = base::Json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["description"] = entry.description;
  out["entry_type"] = entry.entry_type;
  out["updated_at"] = entry.updated_at;
  // The key is written even without an origin, as null, so readers find the same members for each
  // entry.
  out["origin_session_id"] =
      entry.origin_session_id ? base::Json(*entry.origin_session_id) : base::Json(nullptr);
  if (with_content) out["content"] = entry.content;
  return out;
}

}  // namespace agent::app
