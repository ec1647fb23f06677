#include "agent/app/turn/context_usage_tool.hpp"

#include <nlohmann/json.hpp>

namespace agent::app {

void ContextUsageCell::fill(std::weak_ptr<ContextUsageSource> source) {
  std::call_once(once_, [&] {
    source_ = std::move(source);
    filled_.store(true, std::memory_order_release);
  });
}

std::shared_ptr<ContextUsageSource> ContextUsageCell::lock() const {
  if (!filled_.load(std::memory_order_acquire)) return nullptr;
  return source_.lock();
}

ToolSpec ContextUsageTool::spec() const {
  ToolSpec spec =
      tool_spec_new("get_context_usage",
                    "查询当前会话的上下文用量与余量（used=已用 "
                    "token、usable=可用窗口、pct=占比）。长任务中可定期自查：余量紧张（如 "
                    "pct>70%）时收敛产出、总结当前进展，或提示用户可 /compact 压缩后继续。无参数。");
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = Json::object();
  spec = tool_spec_with_params(std::move(spec), std::move(params));
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(std::move(spec), std::move(traits));
}

ToolOutput context_usage_tool_output(const ContextUsageCell& cell, const ToolContext& ctx) {
  const std::shared_ptr<ContextUsageSource> source = cell.lock();
  if (!source) return json_error(std::string(kContextUsageUnavailable));
  auto usage = source->get_context_usage(ctx.session_id);
  if (!usage) return json_error("get_context_usage: " + app_error_display(usage.error()));
  return ToolOutput{std::move(*usage), true};
}

boost::asio::awaitable<ToolCallResult> ContextUsageTool::call(Json args, const ToolContext& ctx) {
  (void)args;
  co_return context_usage_tool_output(*cell_, ctx);
}

}  // namespace agent::app
