/*
 * Converts between what a language server speaks and what the tool shows. Answers are read through
 * small accessors that turn a missing or mistyped value into null or nothing, so a renderer falls
 * back to a default or skips the item instead of throwing. Protocol positions are 0-based and
 * count UTF-16 units, while the rendered ones are 1-based. Only for the current document, whose
 * lines the caller passes in, are columns also converted to characters. No state is kept between
 * calls.
 */
#include "agent/lsp/lsp_render.hpp"

#include <nlohmann/json.hpp>

#include "base/lossy_utf8.hpp"

namespace agent::lsp {

namespace lsp_render_detail {

// The length of the UTF-8 sequence led by `lead` (text here is always valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  // The ranges are tested from the top down, so one lower bound each is enough: 0xE4 is below 0xF0
  // but not below 0xE0 and gives 3. A continuation byte would count as 2, so callers must stand on
  // the first byte of a character.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Accepts null so that it can wrap member directly: an absent field and one of the wrong type both
// come out as nothing.
std::optional<std::uint64_t> number(const base::Json* value) {
  return value == nullptr ? std::nullopt : lsp_unsigned(*value);
}

// The pointer refers into `object` and is valid only as long as that value is. Null stands both
// for a missing key and for a value that is no object, which lets lookups be chained with one
// check each.
const base::Json* member(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Folds ASCII letters only, so "C:/A.cpp" equals "c:/a.cpp". Separators are compared as they are:
// a path with backslashes does not match the same path with slashes.
bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the text without leading slashes: "server/share/x" becomes "\\server\share\x".
std::string unc_form(std::string_view rest) {
  std::string out = "\\\\";
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace lsp_render_detail

using namespace lsp_render_detail;

std::optional<std::uint64_t> lsp_unsigned(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Integers set from signed C++ values are stored as signed even when they are not negative, so
  // this second test is needed besides the unsigned one.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

ToolSpec lsp_schema() {
  ToolSpec spec = tool_spec_new("lsp",
                                "代码智能（LSP）：hover 悬停 / definition 定义 / references 引用 / "
                                "document_symbol 符号 / diagnostics 诊断。"
                                "position 用 0 基 line/character。");
  base::Json properties = base::Json::object();
  properties["operation"] = {
      {"type", "string"}, {"enum", {"hover", "definition", "references", "document_symbol", "diagnostics"}}};
  properties["path"] = {{"type", "string"}, {"description", "源文件绝对路径或相对工作区路径"}};
  properties["line"] = {{"type", "integer"}, {"description", "0 基行号（hover/definition/references 需要）"}};
  properties["character"] = {{"type", "integer"}, {"description", "0 基列号"}};
  base::Json params = base::Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  // A brace list of two plain strings becomes a JSON array; it would be an object only if each
  // element were itself a pair starting with a string. Line and character stay out of the list
  // because document_symbol and diagnostics work without them.
  params["required"] = {"operation", "path"};
  spec = tool_spec_with_params(std::move(spec), std::move(params));
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(std::move(spec), std::move(traits));
}

std::string lsp_path_to_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) out += '/';
  for (char raw : path) {
    // The backslash is replaced before the test below, which would otherwise escape it as %5C. The
    // unsigned type keeps bytes above 0x7F from giving negative indexes into kHex.
    const auto c = static_cast<unsigned char>(raw == '\\' ? '/' : raw);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string lsp_uri_to_path(std::string_view uri) {
  if (uri.starts_with("file://")) uri.remove_prefix(7);
  std::string bytes;
  bytes.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Both digits must lie inside the text. A cut or malformed escape such as "%4" or "%zz" is
    // kept literally.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      const int hi = hex_digit(uri[i + 1]);
      const int lo = hex_digit(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += uri[i];
  }
  // The repair of invalid UTF-8 has to wait until all bytes are decoded, since one character may
  // be spread over several escapes.
  std::string text = base::lossy_utf8(base::as_bytes(bytes));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with("//")) {
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return unc_form(rest);
  }
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Must come before the general test for a leading slash, which would return "/C:/a" with its
  // slash.
  if (text.size() >= 3 && text[0] == '/' && ascii_letter(text[1]) && text[2] == ':') return text.substr(1);
  if (text.starts_with('/')) return text;
  // The host of a UNC URI is left without slashes in front once the scheme is cut. The colon test
  // keeps text such as "C:/a" or another scheme out of this form.
  if (text.find('/') != std::string::npos && text.find(':') == std::string::npos) return unc_form(text);
  return text;
}

// The piece after the last LF is added even when empty: "a\r\nb\n" gives "a", "b" and "". Line
// numbers from a server can therefore index the result directly.
std::vector<std::string> lsp_document_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const auto lf = text.find('\n');
    std::string_view piece = text.substr(0, lf);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::uint32_t lsp_utf16_column(std::string_view line, std::uint64_t chars) {
  std::uint32_t units = 0;
  std::size_t i = 0;
  for (std::uint64_t n = 0; n < chars && i < line.size(); ++n) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(line[i]));
    // Characters of four UTF-8 bytes lie above U+FFFF and take a surrogate pair. In "a😀b", two
    // characters make 1 + 2 = 3 units.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::uint64_t lsp_char_column(std::string_view line, std::uint64_t units) {
  std::uint64_t counted = 0;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    // Tested before a character is taken, so 0 units give 0. In "a😀b", 3 units give 2 characters,
    // and 2 units, which fall inside the pair, give 2 as well. A value past the end gives the
    // length of the line in characters.
    if (counted >= units) return chars;
    const std::size_t len = sequence_length(static_cast<unsigned char>(line[i]));
    counted += len == 4 ? 2 : 1;
    ++chars;
    i += len;
  }
  return chars;
}

std::optional<std::string> lsp_format_locations(const base::Json& item, const std::vector<std::string>& lines,
                                                std::string_view current_path) {
  const base::Json* uri = member(item, "uri");
  // A LocationLink uses the target names; the plain Location names are tried first. Without a
  // string URI or any range the item is dropped, but a missing start only falls back to 1:1.
  if (uri == nullptr) uri = member(item, "targetUri");
  if (uri == nullptr || !uri->is_string()) return std::nullopt;
  const base::Json* range = member(item, "range");
  if (range == nullptr) range = member(item, "targetRange");
  if (range == nullptr) return std::nullopt;
  const base::Json* start = member(*range, "start");
  std::uint64_t line = 0;
  std::uint64_t character = 0;
  if (start != nullptr) {
    line = number(member(*start, "line")).value_or(0);
    character = number(member(*start, "character")).value_or(0);
  }
  const std::string path = lsp_uri_to_path(uri->get_ref<const std::string&>());
  if (same_path(path, current_path) && line < lines.size())
    character = lsp_char_column(lines[line], character);
  return path + ":" + std::to_string(line + 1) + ":" + std::to_string(character + 1);
}

std::string_view symbol_kind_name(const base::Json& kind) {
  // A kind that is not a non-negative integer becomes 0, which no case lists, and so ends in the
  // default.
  switch (lsp_unsigned(kind).value_or(0)) {
    case 5:
      return "class";
    case 6:
      return "method";
    case 8:
      return "field";
    case 9:
      return "constructor";
    case 10:
      return "enum";
    case 11:
      return "interface";
    case 12:
      return "function";
    case 13:
      return "variable";
    case 14:
      return "constant";
    case 23:
      return "struct";
    default:
      return "symbol";
  }
}

std::string_view severity_name(const base::Json& severity) {
  switch (lsp_unsigned(severity).value_or(0)) {
    case 1:
      return "error";
    case 2:
      return "warn";
    case 3:
      return "info";
    case 4:
      return "hint";
    default:
      return "?";
  }
}

std::optional<std::string> lsp_render_symbol(const base::Json& item) {
  const base::Json* name = member(item, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const base::Json* kind = member(item, "kind");
  const std::string_view kind_name = kind == nullptr ? "symbol" : symbol_kind_name(*kind);
  return name->get<std::string>() + " (" + std::string(kind_name) + ")";
}

std::optional<std::string> lsp_render_diagnostic(const base::Json& item) {
  const base::Json* message = member(item, "message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  const base::Json* severity = member(item, "severity");
  const std::string_view name = severity == nullptr ? "?" : severity_name(*severity);
  // Stays 1 when any step down to range.start.line is missing; a line of 4 from the server is
  // shown as L5.
  std::uint64_t line = 1;
  if (const base::Json* range = member(item, "range")) {
    if (const base::Json* start = member(*range, "start")) {
      if (const auto start_line = number(member(*start, "line"))) line = *start_line + 1;
    }
  }
  return "[" + std::string(name) + "] L" + std::to_string(line) + ": " + message->get<std::string>();
}

// Handles the three shapes of hover contents: a string, an object with a "value", or an array
// mixing both. Anything else gives an empty text.
std::string lsp_hover_text(const base::Json& result) {
  const base::Json* contents = member(result, "contents");
  if (contents == nullptr) return {};
  const auto value_of = [](const base::Json& object) {
    const base::Json* value = member(object, "value");
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  if (contents->is_string()) return contents->get<std::string>();
  if (contents->is_object()) return value_of(*contents);
  if (!contents->is_array()) return {};
  std::string text;
  bool first = true;
  for (const base::Json& part : *contents) {
    // The flag, not text.empty(), decides on the separator, so an empty first part still gets its
    // line: ["", "x"] gives "\nx". A part of another type adds nothing but its separator.
    if (!first) text += '\n';
    first = false;
    if (part.is_string()) {
      text += part.get<std::string>();
    } else if (part.is_object()) {
      text += value_of(part);
    }
  }
  return text;
}

ToolOutput lsp_tool_error(std::string message) { return json_error(std::move(message)); }

}  // namespace agent::lsp
