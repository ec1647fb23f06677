// A point in time as the agent's stored records hold it: written as RFC 3339 in UTC with "Z" and
// the fewest of 0, 3, 6 or 9 fraction digits that show it exactly, read from RFC 3339 with any
// offset (converted to UTC). The member type of the records' date and time fields.
#pragma once

#include "base/clock.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

struct StoredTime {
  base::SystemTime at{};

  bool operator==(const StoredTime&) const = default;
};

// Reading refuses a value that is not a string (invalid type) and a string that is not an RFC 3339
// date and time (invalid value), both expecting "an RFC 3339 date and time".
const base::json::ValueOps& json_spec(std::type_identity<StoredTime>);

}  // namespace agent::app
