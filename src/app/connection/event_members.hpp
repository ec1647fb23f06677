// Reading a member of an event or message body that came from a peer or the journal.
#pragma once

#include <string>

#include "base/json_fwd.hpp"

namespace app::connection {

// The string at `key` of `object`; empty when `object` is no object or the member is missing or
// not a string.
std::string string_member(const base::Json& object, const char* key);

}  // namespace app::connection
