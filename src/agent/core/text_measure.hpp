// Measures of text that the render and the context estimate share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/core/records.hpp"

namespace agent {

// Unicode code points of UTF-8 text.
std::size_t count_chars(std::string_view text);

// A tool output as text: a JSON string as its own value, anything else as its compact JSON text
// (non-ASCII written as itself).
std::string output_text(const Json& output);

}  // namespace agent
