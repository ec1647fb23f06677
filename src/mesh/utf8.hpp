// UTF-8 validation of received text fields.
#pragma once

#include "base/bytes.hpp"

namespace mesh {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(base::ByteView text);

}  // namespace mesh
