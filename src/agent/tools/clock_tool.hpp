// The clock tool: the current UTC time in RFC 3339 form ("+00:00", 0/3/6/9 fraction digits).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/core/tool.hpp"

namespace agent {

// A UTC instant: a date of the proleptic Gregorian calendar, the second of the day (0 to 86399)
// and the nanoseconds within it.
struct ClockInstant {
  std::chrono::year_month_day date;
  std::uint32_t second_of_day = 0;
  std::uint32_t nanos = 0;

  // Within the range of the system clock's nanosecond count.
  static ClockInstant from(std::chrono::sys_time<std::chrono::nanoseconds> time);
};

// The instant as the clock tool writes it ("2024-05-06T07:08:09.123+00:00").
std::string rfc3339_utc(const ClockInstant& instant);

class ClockTool : public Tool {
 public:
  ClockTool() = default;
  explicit ClockTool(ClockInstant fixed_now) : fixed_now_(fixed_now) {}  // answers this instant always
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  std::optional<ClockInstant> fixed_now_;
};

}  // namespace agent
