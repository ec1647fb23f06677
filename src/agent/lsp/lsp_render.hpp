// The lsp tool's definition and the rendering of language-server answers into short lines: file
// URIs both ways, locations, symbols, diagnostics, hover texts, and the column conversions between
// characters and UTF-16 code units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool_definition.hpp"
#include "base/json_fwd.hpp"

namespace agent::lsp {

ToolSpec lsp_schema();

// "file://" + ("/" unless the text begins with "/") + the path, percent-encoded except for ASCII
// letters, digits and "-._~/:"; backslashes become "/".
std::string lsp_path_to_uri(std::string_view path);
// The display path of a URI (drive and UNC forms as a server on either platform writes them).
std::string lsp_uri_to_path(std::string_view uri);

// The text split at every LF with one CR removed from each piece's end; "" gives one empty line.
std::vector<std::string> lsp_document_lines(std::string_view text);

// UTF-16 code units of the first `chars` characters of the line (clamped to its end).
std::uint32_t lsp_utf16_column(std::string_view line, std::uint64_t chars);
// Characters of the line up to and including the one that reaches `units` UTF-16 code units.
std::uint64_t lsp_char_column(std::string_view line, std::uint64_t units);

// "path:line:column" (1-based) of one Location or LocationLink, or nothing.
std::optional<std::string> lsp_format_locations(const base::Json& item, const std::vector<std::string>& lines,
                                                std::string_view current_path);
// "name (kind)", or nothing without a string name.
std::optional<std::string> lsp_render_symbol(const base::Json& item);
// "[severity] L{n}: message", or nothing without a string message.
std::optional<std::string> lsp_render_diagnostic(const base::Json& item);
std::string lsp_hover_text(const base::Json& result);

// A JSON integer that fits an unsigned 64-bit value; nothing for negatives, fractions, other types.
std::optional<std::uint64_t> lsp_unsigned(const base::Json& value);

std::string_view symbol_kind_name(const base::Json& kind);
std::string_view severity_name(const base::Json& severity);

// {"error": message}, not ok.
ToolOutput lsp_tool_error(std::string message);

}  // namespace agent::lsp
