// Bytes read as UTF-8 text, each invalid sequence replaced by U+FFFD (base's reading).
#pragma once

#include "base/lossy_utf8.hpp"

namespace mesh_client {

using base::lossy_utf8;

}  // namespace mesh_client
