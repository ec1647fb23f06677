// The front matter of Markdown files (skills, sub-agents, commands, package files): an optional
// block of "key: value" lines between two "---" lines, then the body. One small line grammar, not
// YAML; it knows `name`, `description` and `display` and skips every other key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> display;
  std::string body;

  bool operator==(const FrontMatter&) const = default;
};

// Never fails. Leading U+FEFF characters are skipped. Without a block (the first line, trimmed, is
// not "---") the body is the rest of the text unchanged. Inside the block the last line of a key
// wins; indented lines continue the current key's value (joined by one space), except a nested
// "key:" line or a "-" item, which end it. After the closing "---" the body is the following lines
// joined by LF (no final line end); an unclosed block keeps its keys and the whole text as body.
FrontMatter parse_md_frontmatter(std::string_view text);

// The lines of a Markdown text: a line ends at LF, a CR directly before the LF belonging to the
// ending; a final piece without LF is a line, and an LF at the very end starts no further line.
std::vector<std::string_view> split_md_lines(std::string_view text);

}  // namespace agent::app
