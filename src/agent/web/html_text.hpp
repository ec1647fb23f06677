// Plain text out of HTML without a parser: left-to-right scans with ASCII case-insensitive
// matching of fixed tag texts. Positions are byte offsets into UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The whole document as readable lines: scripts, styles, noscript, comments and the head go,
// block ends become line breaks, tags go, entities are decoded and whitespace tidied.
std::string html_to_text(std::string_view html);
// The first <title> element's text, cleaned; empty when there is none.
std::string html_title(std::string_view html);
// Every "<" … ">" removed; a "<" without a later ">" removes the rest, a lone ">" vanishes.
std::string strip_tags(std::string_view text);
// The thirteen named references of the table, then numeric references (decimal and hex).
std::string decode_html_entities(std::string_view text);
// Lines trimmed, inner whitespace runs as one space, at most one blank line in a row, none at
// either end.
std::string normalize_lines(std::string_view text);
// normalize_lines with every line feed as a space.
std::string normalize_inline(std::string_view text);
// The text when it has at most `max_chars` characters; else its first `max_chars` characters and
// a line "…（已截断，共 N 字符）".
std::string clip_chars(std::string_view text, std::size_t max_chars);
// `text` without the elements that start with `open_prefix` (at a tag-name boundary) and end with
// `close_tag`; an unclosed one removes the rest.
std::string remove_blocks(std::string_view text, std::string_view open_prefix, std::string_view close_tag);
std::optional<std::size_t> find_ci(std::string_view text, std::string_view needle);
// The first `prefix` at or after `start` followed by a tag-name boundary or the end.
std::optional<std::size_t> find_tag(std::string_view text, std::string_view prefix, std::size_t start);
// The raw value of name="…" at or after `start`.
std::optional<std::string> attr_value(std::string_view text, std::size_t start, std::string_view name);

}  // namespace agent
