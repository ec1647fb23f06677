/*
 * Reduces HTML to plain text through a chain of passes over the whole string, each building a new
 * string for the next. html_to_text drops unwanted elements, comments and the head while their
 * tags can still be found, turns a fixed set of tags into line feeds, and only then strips the
 * remaining tags. References are decoded after stripping, so an escaped "&lt;b&gt;" ends up as
 * visible text and is not removed as a tag. html_title applies the same last steps to the title's
 * content. Nothing is kept between calls, and the tag searches share one case-insensitive matcher
 * and one tag-name boundary test.
 */
#include "agent/web/html_text.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace agent {

namespace html_text_detail {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The bytes that can end a tag name. This keeps "<head" from matching "<header>": the byte after
// the prefix is 'e', which is not in the set.
bool tag_boundary(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool matches_ci_at(std::string_view text, std::size_t at, std::string_view needle) {
  if (at + needle.size() > text.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(text[at + i]) != ascii_lower(needle[i])) return false;
  return true;
}

std::optional<std::size_t> find_ci_from(std::string_view text, std::string_view needle, std::size_t from) {
  // Checking `from` first keeps the subtraction from wrapping. An empty needle finds nothing,
  // which replace_ci relies on: a zero-length match would never move its position forward.
  if (needle.empty() || from > text.size() || needle.size() > text.size() - from) return std::nullopt;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (matches_ci_at(text, i, needle)) return i;
  return std::nullopt;
}

// The end of the text counts as a boundary, so a document cut off right after "<script" still
// matches. `end` must not be greater than text.size(), which holds for the end of any match.
bool boundary_after(std::string_view text, std::size_t end) {
  return end == text.size() || tag_boundary(text[end]);
}

std::string replace_ci(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  while (auto at = find_ci_from(text, needle, from)) {
    out.append(text.substr(from, *at - from));
    out.append(with);
    from = *at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// The needle must not be empty, since find would then return `from` each time and the loop would
// not advance. Inserted text is not searched again within the same call.
std::string replace_exact(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

std::string remove_comments(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t open = text.find("<!--", from);
    if (open == std::string_view::npos) break;
    out.append(text.substr(from, open - from));
    // The search starts after the four characters of the opening, so the dashes of "<!-->" do not
    // also serve as its end. A comment that is never closed drops the rest of the text.
    std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) return out;
    from = close + 3;
  }
  out.append(text.substr(from));
  return out;
}

std::string remove_head(std::string_view text) {
  if (text.size() <= 4) return std::string(text);
  auto head = find_tag(text, "<head", 0);
  if (!head) return std::string(text);
  const std::size_t after = *head + 5;
  // Without a closing tag the head is taken to end where the body starts, and the "<body" tag
  // stays for strip_tags to remove. With neither, the text is returned whole so that no content is
  // lost.
  if (auto close = find_ci_from(text, "</head>", after))
    return std::string(text.substr(0, *head)) + std::string(text.substr(*close + 7));
  if (auto body = find_tag(text, "<body", after))
    return std::string(text.substr(0, *head)) + std::string(text.substr(*body));
  return std::string(text);
}

// One UTF-8 character at `at`: its code point and length (a stray byte counts as itself).
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A sequence that
  // would run past the end is read as a single byte, which keeps the caller's position within the
  // text.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (at + len > text.size()) len = 1;
  if (len == 1) return {b, 1};
  // The mask keeps the lead byte's payload, and each further byte adds six bits. For E2 80 94 the
  // value goes 2, 0x80, 0x2014.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {cp, len};
}

// Tests code points, not bytes, so a no-break space written as "&#160;" is tidied like an ordinary
// one.
bool white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string tidy_line(std::string_view line) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < line.size();) {
    auto [cp, len] = next_char(line, i);
    if (white_space(cp)) {
      // A space is only remembered here and is written in front of the next visible character.
      // Leading and trailing whitespace therefore never reaches the output: "  a \t b " becomes "a
      // b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(line.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; decode_html_entities filters the
// others before calling. 0x2014 comes out as E2 80 94.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The digits of a numeric reference; nullopt when they are not a number that fits 32 bits.
std::optional<std::uint32_t> reference_number(std::string_view digits, unsigned radix) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (radix == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f')
      d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    else
      return std::nullopt;
    // The limit is tested after each digit, so the 64-bit value cannot wrap however long the input
    // is: at most 0xFFFFFFFF is multiplied by 16 before the next test.
    value = value * radix + d;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Compared as complete tag texts, so "<p class=…>" adds no break of its own while its "</p>" does.
// Neighbouring tags such as "</li><li>" give two line feeds, and normalize_lines later limits the
// blank lines.
constexpr std::array<std::string_view, 24> kLineBreakTags = {
    "</p>",     "</div>",        "</li>",      "</tr>",      "</h1>",     "</h2>",     "</h3>", "</h4>",
    "</h5>",    "</h6>",         "</section>", "</article>", "</header>", "</footer>", "</ul>", "</ol>",
    "</table>", "</blockquote>", "<br>",       "<br/>",      "<br />",    "<li>",      "<tr>",  "<p>"};

}  // namespace html_text_detail

namespace htd = html_text_detail;

std::optional<std::size_t> find_ci(std::string_view text, std::string_view needle) {
  return htd::find_ci_from(text, needle, 0);
}

std::optional<std::size_t> find_tag(std::string_view text, std::string_view prefix, std::size_t start) {
  if (prefix.empty() || start > text.size() || prefix.size() > text.size() - start) return std::nullopt;
  for (std::size_t from = start;;) {
    auto at = htd::find_ci_from(text, prefix, from);
    if (!at) return std::nullopt;
    if (htd::boundary_after(text, *at + prefix.size())) return at;
    // Moves on by one byte after a look-alike. In "<header><head>" the match at 0 fails the
    // boundary test and the one at 8 is returned.
    from = *at + 1;
  }
}

// Only the double-quoted form without spaces around "=" is found, and the value comes back with
// its references undecoded. An empty value gives an empty string; nullopt means no match or no
// closing quote.
std::optional<std::string> attr_value(std::string_view text, std::size_t start, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  auto at = htd::find_ci_from(text, needle, start);
  if (!at) return std::nullopt;
  const std::size_t value_start = *at + needle.size();
  const std::size_t end = text.find('"', value_start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(value_start, end - value_start));
}

std::string remove_blocks(std::string_view text, std::string_view open_prefix, std::string_view close_tag) {
  std::string out;
  std::size_t copied = 0;
  std::size_t scan = 0;
  while (auto at = htd::find_ci_from(text, open_prefix, scan)) {
    if (!htd::boundary_after(text, *at + open_prefix.size())) {
      // Only `scan` moves past a look-alike such as "<scripted>"; `copied` stays, so those bytes
      // are still output with the next piece.
      scan = *at + 1;
      continue;
    }
    out.append(text.substr(copied, *at - copied));
    // The first closing tag ends the block, without counting nested elements of the same name.
    auto close = htd::find_ci_from(text, close_tag, *at + open_prefix.size());
    if (!close) return out;
    copied = scan = *close + close_tag.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string strip_tags(std::string_view text) {
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == '<')
      inside = true;
    else if (c == '>')
      inside = false;
    else if (!inside)
      out += c;
  }
  return out;
}

std::string decode_html_entities(std::string_view text) {
  // Applied in table order, one full pass per entry. "&amp;" has to be last: if it came first,
  // "&amp;lt;" would turn into "&lt;" and then "<", where the document meant the text "&lt;".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kNamed = {{
      {"&nbsp;", " "},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&apos;", "'"},
      {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"},
      {"&hellip;", "\u2026"},
      {"&middot;", "\u00B7"},
      {"&copy;", "\u00A9"},
      {"&reg;", "\u00AE"},
      {"&amp;", "&"},
  }};
  std::string named(text);
  for (const auto& [ref, with] : kNamed) named = htd::replace_exact(named, ref, with);

  std::string out;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i] != '&' || i + 2 >= named.size() || named[i + 1] != '#') {
      out += named[i];
      continue;
    }
    const std::size_t semi = named.find(';', i + 1);
    // "&#;" has no digits. Here and below, a reference that cannot be decoded outputs just its
    // "&", and the loop then copies the rest as ordinary text.
    if (semi == std::string::npos || semi == i + 2) {
      out += '&';
      continue;
    }
    const bool hex = named[i + 2] == 'x' || named[i + 2] == 'X';
    // For "&#x2014;" at i = 0 the semicolon is at 7, so the view starts at 3 and is 7 - 0 - 3 = 4
    // long: "2014".
    const std::string_view digits =
        std::string_view(named).substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
    auto value = htd::reference_number(digits, hex ? 16 : 10);
    // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
      out += '&';
      continue;
    }
    htd::append_utf8(out, *value);
    // The loop's own increment then steps past the semicolon.
    i = semi;
  }
  return out;
}

std::string normalize_lines(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::size_t line_end = end;
    if (end < text.size() && line_end > start && text[line_end - 1] == '\r') --line_end;
    std::string line = htd::tidy_line(text.substr(start, line_end - start));
    // An empty line is kept only after a non-empty one, which drops leading blanks and limits runs
    // to one. "\n\na\n\n\nb" keeps "a", "" and "b".
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(std::move(line));
    start = next;
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string normalize_inline(std::string_view text) {
  std::string out = normalize_lines(text);
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

std::string clip_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the character after the limit, so no character is split.
    // For "aéb" and a limit of 2 it is byte 3. The loop still runs to the end because the note
    // reports the total count, and that note comes on top of `max_chars`.
    if (count == max_chars) cut = i;
    ++count;
  }
  if (count <= max_chars) return std::string(text);
  return std::string(text.substr(0, cut)) + "\n…（已截断，共 " + std::to_string(count) + " 字符）";
}

std::string html_title(std::string_view html) {
  if (html.size() <= 5) return {};
  auto open = find_tag(html, "<title", 0);
  if (!open) return {};
  // The opening tag may carry attributes, so the content starts after the next ">". A title
  // without its closing tag counts as no title.
  const std::size_t gt = html.find('>', *open);
  if (gt == std::string_view::npos) return {};
  auto close = htd::find_ci_from(html, "</title>", gt + 1);
  if (!close) return {};
  return normalize_inline(decode_html_entities(strip_tags(html.substr(gt + 1, *close - gt - 1))));
}

std::string html_to_text(std::string_view html) {
  // Scripts go before comments: a "<!--" inside a script with no matching end would otherwise make
  // remove_comments drop the rest of the page.
  std::string text = remove_blocks(html, "<script", "</script>");
  text = remove_blocks(text, "<style", "</style>");
  text = remove_blocks(text, "<noscript", "</noscript>");
  text = htd::remove_comments(text);
  text = htd::remove_head(text);
  for (std::string_view tag : htd::kLineBreakTags) text = htd::replace_ci(text, tag, "\n");
  return normalize_lines(decode_html_entities(strip_tags(text)));
}

}  // namespace agent
