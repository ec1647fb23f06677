// Full Unicode lower-casing of UTF-8 text (the default, language-neutral case mapping, which may
// change a character's length: U+0130 becomes "i" and a combining dot above).
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` lower-cased; invalid UTF-8 sequences come back as U+FFFD.
std::string lower_full(std::string_view text);

}  // namespace base
