// The time stamps of session events: written in UTC with nanoseconds, read from RFC 3339 with any
// offset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace agent {

// "2025-03-04T05:06:07Z", with a fraction only when the sub-second part is not zero: 3 digits for
// whole milliseconds, else 6 for whole microseconds, else 9. A year outside 0..9999 is written with
// its sign and at least four digits.
std::string format_event_time(base::SystemTime time);
void append_event_time(std::string& out, base::SystemTime time);

// An RFC 3339 date and time ("T", "t" or a space between date and time; a fraction of any length,
// cut to nanoseconds; "Z", "z" or ±hh:mm), converted to UTC. Absent when the text is not one.
std::optional<base::SystemTime> parse_event_time(std::string_view text);

}  // namespace agent
