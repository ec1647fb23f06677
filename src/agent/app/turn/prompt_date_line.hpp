// The date line of every system prompt: "\n\n今天是 2026年05月03日 星期日。" for the machine's local
// date, computed anew each time a prompt is built.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace agent::app {

// Gives the local calendar date; tests fix it.
using LocalDateClock = std::function<std::chrono::year_month_day()>;

// Today in the machine's local time zone.
std::chrono::year_month_day local_today();

// Two line feeds, "今天是 ", the year, "年", the two-digit month, "月", the two-digit day, "日 星期",
// the weekday ("一" for Monday … "日" for Sunday) and "。".
std::string date_line_for(std::chrono::year_month_day date);

// The line for today by `today`, or by the local clock when it is empty.
std::string prompt_date_line(const LocalDateClock& today);
std::string prompt_date_line();

}  // namespace agent::app
