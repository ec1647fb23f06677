// Bytes read as UTF-8 text, each invalid sequence replaced by U+FFFD.
#pragma once

#include <string>

#include "base/bytes.hpp"

namespace mesh_client {

// Replaces each maximal ill-formed subpart (as Unicode recommends) with one U+FFFD.
std::string lossy_utf8(base::ByteView bytes);

}  // namespace mesh_client
