#include "agent/tools/sleep_tool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cmath>

#include "agent/tools/tool_args.hpp"

namespace agent {

namespace sleep_tool_detail {

constexpr std::chrono::milliseconds kSlice{200};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace sleep_tool_detail

namespace sld = sleep_tool_detail;

std::string sleep_number_text(double value) {
  char buffer[512];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";
  return std::string(buffer, end);
}

ToolSpec SleepTool::spec() const {
  const std::string max = std::to_string(kSleepMaxSeconds);
  Json props = Json::object();
  props["seconds"] = Json{{"type", "number"}, {"description", "等待秒数（1~" + max + "，支持小数）"}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"seconds"});
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("sleep",
                        "等待指定秒数后返回（上限 " + max +
                            "s）。用于等外部条件落定：构建结束、部署生效、远端任务完成、限流窗口过去。"
                            "优先短间隔多次等待并在每次等待后检查条件，而不是一次睡满上限；"
                            "用户中断会立即返回 cancelled=true。"),
          std::move(params)),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> SleepTool::call(Json args, const ToolContext& ctx) {
  using namespace std::chrono;
  const Json* seconds_arg = member_arg(args, "seconds");
  if (!seconds_arg || !seconds_arg->is_number())
    co_return json_error("sleep: 'seconds' is required（数字，秒）");
  const double seconds = seconds_arg->get<double>();
  if (!(seconds > 0) || !std::isfinite(seconds))
    co_return json_error("sleep: seconds 须为正数，收到 " + sleep_number_text(seconds));
  if (seconds > kSleepMaxSeconds)
    co_return json_error("sleep: 单次等待上限 " + std::to_string(kSleepMaxSeconds) + "s，收到 " +
                         sleep_number_text(seconds) + "s。请拆成多次短等待，每次等待后检查目标条件");
  const nanoseconds requested{static_cast<std::int64_t>(std::llround(seconds * 1e9))};
  const auto start = steady_clock::now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const nanoseconds elapsed = duration_cast<nanoseconds>(steady_clock::now() - start);
    if (elapsed >= requested) {
      co_return ToolOutput{Json{{"slept_ms", sld::whole_ms(requested)}, {"cancelled", false}}, true};
    }
    // The token is read before every slice, and a slice lasts at most 200 ms.
    if (ctx.cancel && ctx.cancel->is_cancelled()) {
      Json out = Json::object();
      out["slept_ms"] = sld::whole_ms(elapsed);
      out["cancelled"] = true;
      out["note"] = "用户中断，等待已提前结束";
      co_return ToolOutput{std::move(out), true};
    }
    timer.expires_after(std::min<nanoseconds>(requested - elapsed, sld::kSlice));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace agent
