// Wall-clock helpers: Unix milliseconds and UTC texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch; 0 for a time before the epoch.
std::int64_t unix_millis(SystemTime time);

// unix_millis of the current wall-clock time.
std::int64_t now_unix_millis();

// The UTC calendar date of `time` as YYYY-MM-DD.
std::string utc_date_text(SystemTime time);

// RFC 3339 UTC time stamp with microseconds, e.g. 2025-01-31T08:09:10.123456Z.
std::string rfc3339_utc(SystemTime time);

}  // namespace base
