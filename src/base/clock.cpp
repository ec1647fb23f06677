/*
 * Turns system_clock time points into a millisecond count or UTC text, with no time zone lookup
 * and no shared state.
 */
#include "base/clock.hpp"

#include <cstdio>

namespace base {

std::int64_t unix_millis(SystemTime time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t now_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::string utc_date_text(SystemTime time) {
  // floor rounds towards the past, where a cast would truncate towards zero, so one second before
  // the epoch is dated 1969-12-31.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

std::string rfc3339_utc(SystemTime time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  // Taking away the floored day leaves at least 0 and less than 24 hours, even before the epoch,
  // so the fraction fits six digits.
  const hh_mm_ss hms{floor<microseconds>(time - day)};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long>(hms.subseconds().count()));
  return text;
}

}  // namespace base
