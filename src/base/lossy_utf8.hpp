// Bytes read as UTF-8 text, each invalid sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.hpp"

namespace base {

// Replaces each maximal ill-formed subpart (as Unicode recommends) with one U+FFFD.
std::string lossy_utf8(ByteView bytes);

// A path as text, read lossily.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace base
