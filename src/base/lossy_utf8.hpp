// Bytes read as UTF-8 text, each invalid sequence replaced by U+FFFD.
#pragma once

#include <string>

#include "base/bytes.hpp"

namespace base {

// Replaces each maximal ill-formed subpart (as Unicode recommends) with one U+FFFD.
std::string lossy_utf8(ByteView bytes);

}  // namespace base
