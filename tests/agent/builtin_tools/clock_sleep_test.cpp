/*
 * Checks the text helpers of the clock and sleep tools directly, against tables of values and
 * expected strings, and runs the tools themselves through the fixture's invoke and error_of. The
 * first gives back a result object, the second the refusal text. The timed tests compare the
 * reported milliseconds with a steady clock read before the call. Cancelling goes through a token
 * in the call's context, set from a second thread.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/tools/clock_tool.hpp"
#include "agent/tools/sleep_tool.hpp"
#include "builtin_rig.hpp"

namespace clock_sleep_test {

using agent::Json;
using namespace std::chrono;

class ClockSleep : public builtin_rig::BuiltinTest {};

agent::ClockInstant at(sys_days day, nanoseconds since_midnight) {
  return agent::ClockInstant::from(day + since_midnight);
}
// Fills the fields directly instead of going through a nanosecond time point: 64-bit nanoseconds
// from 1970 reach only from about 1677 to 2262, so years such as 1600, -1 or 10000 would overflow
// in at().
agent::ClockInstant on(year_month_day date, seconds second) {
  return agent::ClockInstant{date, static_cast<std::uint32_t>(second.count()), 0};
}

TEST(ClockText, FractionsAndYears) {
  const sys_days may6{2024y / May / 6};
  const nanoseconds t = 7h + 8min + 9s;
  // The fraction has 0, 3, 6 or 9 digits, the fewest groups of three that lose nothing: 100ms
  // gives .100 and 1000ns gives .000001. Half a second before 1970 must round down to second 59,
  // not towards zero. Years outside 0 to 9999 carry a sign.
  const std::vector<std::pair<agent::ClockInstant, std::string>> cases = {
      {at(may6, t), "2024-05-06T07:08:09+00:00"},
      {at(may6, t + 123ms), "2024-05-06T07:08:09.123+00:00"},
      {at(may6, t + 123456us), "2024-05-06T07:08:09.123456+00:00"},
      {at(may6, t + 123456789ns), "2024-05-06T07:08:09.123456789+00:00"},
      {at(may6, t + 100ms), "2024-05-06T07:08:09.100+00:00"},
      {at(may6, t + 1000ns), "2024-05-06T07:08:09.000001+00:00"},
      {at(sys_days{1969y / December / 31}, 23h + 59min + 59s + 500ms), "1969-12-31T23:59:59.500+00:00"},
      {at(sys_days{1900y / January / 1}, 0s), "1900-01-01T00:00:00+00:00"},
      {on(year_month_day{1600y / February / 29}, 86399s), "1600-02-29T23:59:59+00:00"},
      {on(year_month_day{year{0} / January / 1}, 0s), "0000-01-01T00:00:00+00:00"},
      {on(year_month_day{year{-1} / January / 1}, 0s), "-0001-01-01T00:00:00+00:00"},
      {on(year_month_day{year{10000} / January / 1}, 0s), "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& [instant, text] : cases) EXPECT_EQ(agent::rfc3339_utc(instant), text);
}

TEST_F(ClockSleep, ClockWithAFixedInstantIgnoresArguments) {
  agent::ClockTool fixed(at(sys_days{2024y / May / 6}, 7h + 8min + 9s));
  for (const Json& args : {Json::object(), Json("x"), Json{{"tz", "+08:00"}}})
    EXPECT_EQ(invoke(fixed, args).value, (Json{{"now", "2024-05-06T07:08:09+00:00"}}));
  agent::ClockTool live;
  // The live time can't be known beforehand, so only the UTC offset is compared.
  const std::string now = invoke(live, Json::object()).value["now"].get<std::string>();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

TEST(SleepText, ShortestPositional) {
  // Large and small values are written without an exponent, and negative zero keeps its sign,
  // which the refusal for -0.0 below shows.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},         {-0.0, "-0"},         {-3, "-3"},       {-0.5, "-0.5"},
      {301, "301"},       {1000.25, "1000.25"}, {300.5, "300.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(agent::sleep_number_text(value), text);
}

TEST_F(ClockSleep, SleepRefusals) {
  agent::SleepTool sleep;
  // A number given as text is refused like a missing one. Zero of either sign is not positive, and
  // 300.5 is over the limit of 300.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"seconds", "5"}}, "sleep: 'seconds' is required（数字，秒）"},
      {Json::object(), "sleep: 'seconds' is required（数字，秒）"},
      {Json{{"seconds", 0}}, "sleep: seconds 须为正数，收到 0"},
      {Json{{"seconds", -1}}, "sleep: seconds 须为正数，收到 -1"},
      {Json{{"seconds", -0.0}}, "sleep: seconds 须为正数，收到 -0"},
      {Json{{"seconds", 300.5}},
       "sleep: 单次等待上限 300s，收到 300.5s。请拆成多次短等待，每次等待后检查目标条件"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(error_of(sleep, args), error) << args.dump();
}

TEST_F(ClockSleep, SleepWaitsTheRequestedTime) {
  agent::SleepTool sleep;
  const auto start = steady_clock::now();
  EXPECT_EQ(invoke(sleep, Json{{"seconds", 0.3}}).value, (Json{{"slept_ms", 300}, {"cancelled", false}}));
  EXPECT_GE(tools_rig::elapsed_ms(start), 300);
  // 0.0015 s is 1.5 ms; the report drops the fraction and gives 1.
  EXPECT_EQ(invoke(sleep, Json{{"seconds", 0.0015}}).value, (Json{{"slept_ms", 1}, {"cancelled", false}}));
}

// The turn is cancelled after 1 s of a two-minute wait; the call ends then, long before the wait
// would (the upper bounds are hang guards).
TEST_F(ClockSleep, SleepEndsSoonAfterTheTurnIsCancelled) {
  agent::SleepTool sleep;
  auto ctx = context();
  ctx.cancel = agent::CancelToken();
  const auto start = steady_clock::now();
  // The thread holds its own copy of the token; cancelling that copy has to reach the one in ctx.
  std::thread canceller([token = *ctx.cancel] {
    std::this_thread::sleep_for(1s);
    token.cancel();
  });
  auto out = invoke(sleep, Json{{"seconds", 120}}, ctx);
  const long long took = tools_rig::elapsed_ms(start);
  // Join comes before the checks, and no ASSERT may stand above it: leaving the test with a
  // joinable thread would end the whole program.
  canceller.join();
  EXPECT_EQ(out.value["cancelled"], true);
  EXPECT_EQ(out.value["note"], "用户中断，等待已提前结束");
  const auto slept = out.value["slept_ms"].get<long long>();
  EXPECT_GE(slept, 1000);
  EXPECT_LE(slept, 90000);
  EXPECT_LE(took, 90000);

  // A token set before the call ends it too.
  auto early = invoke(sleep, Json{{"seconds", 120}}, ctx);
  // ctx still holds the token cancelled above. A full wait would report 120000, well over the
  // bound.
  EXPECT_EQ(early.value["cancelled"], true);
  EXPECT_LE(early.value["slept_ms"].get<long long>(), 90000);
}

}  // namespace clock_sleep_test
