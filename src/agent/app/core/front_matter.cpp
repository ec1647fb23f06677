/*
 * Splits a Markdown text into a few known header values and a body, in one forward pass over its
 * lines. parse_md_frontmatter gets the lines from split_md_lines as views into the caller's text,
 * and copies only what goes into the result. Between lines it carries one piece of state: which
 * value an indented line may extend.
 */
#include "agent/app/core/front_matter.hpp"

#include <vector>

#include "base/utf8.hpp"

namespace agent::app::front_matter_detail {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFence = "---";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A trimmed continuation line that is itself a key: a letter or "_" first, and its first ":" last
// or followed by a space.
bool looks_like_key(std::string_view trimmed) {
  if (trimmed.empty() || !(is_ascii_letter(trimmed.front()) || trimmed.front() == '_')) return false;
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  return colon + 1 == trimmed.size() || trimmed[colon + 1] == ' ';
}

}  // namespace agent::app::front_matter_detail

namespace agent::app {

FrontMatter parse_md_frontmatter(std::string_view text) {
  namespace detail = front_matter_detail;
  while (text.starts_with(detail::kByteOrderMark)) text.remove_prefix(detail::kByteOrderMark.size());

  FrontMatter out;
  const auto lines = split_md_lines(text);
  if (lines.empty() || base::trim_unicode_space(lines.front()) != detail::kFence) {
    out.body = std::string(text);
    return out;
  }

  // Points at the value in `out` that an indented line extends; null means such lines are skipped.
  // It is set together with a value, so a non-null pointer leads to a filled optional.
  std::optional<std::string>* current = nullptr;
  struct Key {
    std::string_view prefix;
    std::optional<std::string> FrontMatter::*member;
  };
  static constexpr Key kKeys[] = {{"name:", &FrontMatter::name},
                                  {"description:", &FrontMatter::description},
                                  {"display:", &FrontMatter::display}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = base::trim_unicode_space(line);
    // Tested before the indentation, so an indented "---" closes the block too.
    if (trimmed == detail::kFence) {
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (j > i + 1) out.body.push_back('\n');
        out.body.append(lines[j]);
      }
      return out;
    }
    // A blank line leaves the current value open, and skipping it here ensures that line.front()
    // below has a character to read.
    if (trimmed.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!current) continue;
      if (detail::looks_like_key(trimmed) || trimmed.front() == '-') {
        current = nullptr;
        continue;
      }
      **current += ' ';
      **current += trimmed;
      continue;
    }
    // Cleared even for an unknown key, whose indented lines would otherwise be joined to the value
    // before it.
    current = nullptr;
    for (const auto& key : kKeys) {
      if (!trimmed.starts_with(key.prefix)) continue;
      current = &(out.*key.member);
      *current = std::string(base::trim_unicode_space(trimmed.substr(key.prefix.size())));
      break;
    }
  }
  // No closing line: the keys stay, the whole text is the body.
  out.body = std::string(text);
  return out;
}

std::vector<std::string_view> split_md_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace agent::app
