/*
 * Converts between a point in time and its RFC 3339 text. Writing splits the time into a calendar
 * day and the remainder within that day, then appends each part to the caller's string. Reading
 * moves one cursor through the text from left to right and gives up at the first part that does
 * not fit; calendar and clock ranges are checked only once the whole text has been consumed. No
 * state is kept between calls.
 */
#include "agent/core/event_time.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace agent {

namespace event_time_detail {

using namespace std::chrono;

// `width` is a minimum, filled with leading zeros: 5 at width 2 gives "05", while 12345 at width 4
// keeps all five digits. The buffer holds the longest 64-bit value with its sign and terminator.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

// Reads exactly `count` digits.
bool read_digits(std::string_view text, std::size_t& at, int count, int& value) {
  // The length is checked once here, so the loop can index without a bound test. On a non-digit
  // the cursor has already moved and `value` is partial, so a caller must give up after a false.
  if (at + static_cast<std::size_t>(count) > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[at++];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace event_time_detail

void append_event_time(std::string& out, base::SystemTime time) {
  namespace d = event_time_detail;
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, which keeps the remainder non-negative before 1970: one second
  // before the epoch becomes 1969-12-31 and 23:59:59. A truncating cast would give 1970-01-01 and
  // a negative time of day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto of_day = ns - day;  // 0 .. 24 h
  const auto h = duration_cast<hours>(of_day);
  const auto m = duration_cast<minutes>(of_day - h);
  const auto s = duration_cast<seconds>(of_day - h - m);
  const std::int64_t fraction = (of_day - h - m - s).count();

  const int y = static_cast<int>(ymd.year());
  // The sign is written apart from the digits because zero padding counts a minus as part of the
  // width: -5 would come out as "-005" instead of "-0005".
  if (y < 0) {
    out.push_back('-');
    d::append_digits(out, -static_cast<std::int64_t>(y), 4);
  } else {
    if (y > 9999) out.push_back('+');
    d::append_digits(out, y, 4);
  }
  out.push_back('-');
  d::append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  d::append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  d::append_digits(out, h.count(), 2);
  out.push_back(':');
  d::append_digits(out, m.count(), 2);
  out.push_back(':');
  d::append_digits(out, s.count(), 2);
  if (fraction != 0) {
    out.push_back('.');
    // Tried from coarse to fine: 120000000 ns gives ".120", 1000 ns gives ".000001" and 1500 ns
    // gives ".000001500".
    if (fraction % 1000000 == 0)
      d::append_digits(out, fraction / 1000000, 3);
    else if (fraction % 1000 == 0)
      d::append_digits(out, fraction / 1000, 6);
    else
      d::append_digits(out, fraction, 9);
  }
  out.push_back('Z');
}

std::string format_event_time(base::SystemTime time) {
  std::string out;
  append_event_time(out, time);
  return out;
}

std::optional<base::SystemTime> parse_event_time(std::string_view text) {
  namespace d = event_time_detail;
  using namespace std::chrono;
  std::size_t at = 0;
  int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
  if (!d::read_digits(text, at, 4, y) || !d::expect(text, at, '-') || !d::read_digits(text, at, 2, mo) ||
      !d::expect(text, at, '-') || !d::read_digits(text, at, 2, da)) {
    return std::nullopt;
  }
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  if (!d::read_digits(text, at, 2, h) || !d::expect(text, at, ':') || !d::read_digits(text, at, 2, mi) ||
      !d::expect(text, at, ':') || !d::read_digits(text, at, 2, s)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are consumed but not added, so the fraction is cut, not rounded,
      // and stays below one second.
      if (digits < 9) fraction = fraction * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  int offset_minutes = 0;
  // A zone is required; a local time without one has no defined instant.
  if (at >= text.size()) return std::nullopt;
  const char zone = text[at++];
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!d::read_digits(text, at, 2, oh) || !d::expect(text, at, ':') || !d::read_digits(text, at, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (zone == '+' ? 1 : -1) * (oh * 60 + om);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(da)}};
  // Must come before the conversion to sys_days, which would carry 2023-02-30 over into March
  // instead of failing. A leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{fraction};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 08:00 at +08:00
  // becomes 00:00 UTC.
  return time_point_cast<base::SystemTime::duration>(local - minutes{offset_minutes});
}

}  // namespace agent
