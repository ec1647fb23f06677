// The charter file of a bundle member (`agents/<id>.md`): a front-matter block of the member's
// keys, then its prompt. The block is read by a small line grammar of its own: "key: value" lines,
// "[a, b]" inline lists and "- item" lines that extend the last key's list; for every key the
// first line that names it counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

struct CharterFile {
  std::string id;
  std::string name;
  std::string title;
  std::string brief;
  std::vector<std::string> tools;
  bool deny_tools = false;  // "tools-mode: deny"; how a deny list applies is the persona's concern
  std::optional<std::string> model;
  std::optional<std::string> expert;
  std::optional<std::string> agent;
  std::string prompt;

  bool operator==(const CharterFile&) const = default;
};

// Never fails. Leading U+FEFF characters are skipped and a CR before each LF is dropped. Without a
// "---" first line the whole text, trimmed, is the prompt. The block ends at a line that is "---"
// once its trailing white space is removed (an indented "---" does not end it); the prompt is the
// lines after it, trimmed, and empty when the block never ends. `id` falls back to `default_id`.
CharterFile parse_charter_file(std::string_view text, std::string_view default_id);

// "---", then "name", "title", "brief", the tool list ("tools-mode: deny" first when denying, then
// "tools:" and "  - <tool>" items; nothing when the list is empty), "model", "expert", "agent" and
// "id", then "---"; a key's line only when its value is not blank, the value trimmed and its line
// feeds turned into spaces. A non-empty prompt follows after an empty line, trimmed, with a final
// line feed.
std::string render_charter_file(const CharterFile& charter);

}  // namespace agent::app
