/*
 * Checks how a system time becomes a millisecond count, a UTC date and an RFC 3339 text, with a
 * table that covers the epoch, a leap day, the last microsecond of a day and a time before 1970.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace clock_test {

using namespace std::chrono_literals;

// Joins a calendar day and an offset into it, keeping microseconds.
base::SystemTime at(std::chrono::sys_days day, std::chrono::microseconds time_of_day) {
  return base::SystemTime(day) + time_of_day;
}

TEST(Clock, UtcTextsAndMillis) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  struct Case {
    base::SystemTime time;
    std::int64_t millis;
    const char* date;
    const char* stamp;
  };
  const Case cases[] = {
      {base::SystemTime{}, 0, "1970-01-01", "1970-01-01T00:00:00.000000Z"},
      {at(year(2025) / 1 / 31, 23h + 59min + 59s + 999999us), 1738367999999, "2025-01-31",
       "2025-01-31T23:59:59.999999Z"},
      {at(year(2024) / 2 / 29, 8h + 9min + 10s + 123456us), 1709194150123, "2024-02-29",
       "2024-02-29T08:09:10.123456Z"},
      // Before the epoch the millisecond count reads 0; the texts still name the time.
      {base::SystemTime{} - 1ms, 0, "1969-12-31", "1969-12-31T23:59:59.999000Z"},
  };
  for (const Case& c : cases) {
    // Milliseconds are cut, not rounded: 999999 microseconds count as 999, so the second row stays
    // within its day.
    EXPECT_EQ(base::unix_millis(c.time), c.millis) << c.stamp;
    EXPECT_EQ(base::utc_date_text(c.time), c.date) << c.stamp;
    EXPECT_EQ(base::rfc3339_utc(c.time), c.stamp);
  }
}

TEST(Clock, NowIsAfterTheEpoch) {
  // 2020-01-01: any machine running this is later.
  EXPECT_GT(base::now_unix_millis(), 1577836800000);
}

}  // namespace clock_test
