// Unicode White_Space at the ends of a UTF-8 text.
#pragma once

#include <string_view>

namespace agent {

// `text` without the White_Space characters at both ends: tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trim_white_space(std::string_view text);

}  // namespace agent
