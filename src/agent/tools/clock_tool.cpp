#include "agent/tools/clock_tool.hpp"

#include <cstdio>

namespace agent {

ClockInstant ClockInstant::from(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const nanoseconds within = time - day;
  return ClockInstant{year_month_day{day}, static_cast<std::uint32_t>(floor<seconds>(within).count()),
                      static_cast<std::uint32_t>((within % seconds(1)).count())};
}

std::string rfc3339_utc(const ClockInstant& instant) {
  const int y = static_cast<int>(instant.date.year());
  const std::uint32_t s = instant.second_of_day;
  char buffer[96];
  int n = std::snprintf(buffer, sizeof buffer, (y >= 0 && y <= 9999) ? "%04d" : "%+05d", y);
  n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "-%02u-%02uT%02u:%02u:%02u",
                     static_cast<unsigned>(instant.date.month()), static_cast<unsigned>(instant.date.day()),
                     s / 3600, s / 60 % 60, s % 60);
  const std::uint32_t nanos = instant.nanos;
  const std::size_t room = sizeof buffer - static_cast<std::size_t>(n);
  if (nanos % 1000000 == 0) {
    if (nanos != 0) n += std::snprintf(buffer + n, room, ".%03u", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    n += std::snprintf(buffer + n, room, ".%06u", nanos / 1000);
  } else {
    n += std::snprintf(buffer + n, room, ".%09u", nanos);
  }
  return std::string(buffer, static_cast<std::size_t>(n)) + "+00:00";
}

ToolSpec ClockTool::spec() const {
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(tool_spec_new("clock", "返回当前 UTC 时间（ISO8601）"), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> ClockTool::call(Json, const ToolContext&) {
  const ClockInstant now = fixed_now_
                               ? *fixed_now_
                               : ClockInstant::from(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now()));
  co_return ToolOutput{Json{{"now", rfc3339_utc(now)}}, true};
}

}  // namespace agent
