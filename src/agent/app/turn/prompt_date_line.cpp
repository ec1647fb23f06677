#include "agent/app/turn/prompt_date_line.hpp"

#include <ctime>
#include <string_view>

namespace agent::app {

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::string date_line_for(std::chrono::year_month_day date) {
  // Indexed by iso_encoding: 1 is Monday, 7 is Sunday.
  static constexpr std::string_view kWeekdays[] = {"", "一", "二", "三", "四", "五", "六", "日"};
  const std::chrono::weekday weekday{std::chrono::sys_days{date}};
  const auto two_digits = [](unsigned value) {
    return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  };
  std::string line = "\n\n今天是 " + std::to_string(static_cast<int>(date.year())) + "年";
  line += two_digits(static_cast<unsigned>(date.month())) + "月";
  line += two_digits(static_cast<unsigned>(date.day())) + "日 星期";
  line += kWeekdays[weekday.iso_encoding()];
  line += "。";
  return line;
}

std::string prompt_date_line(const LocalDateClock& today) {
  return date_line_for(today ? today() : local_today());
}

std::string prompt_date_line() { return date_line_for(local_today()); }

}  // namespace agent::app
