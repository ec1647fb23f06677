// The agent tool get_context_usage: the model asks how much of the window its own session uses.
// The tool is made before the application exists, so it reaches the measurement through a set-once
// cell that the builder fills later with a weak handle; until then, and once the application is
// gone, the tool answers that the query is unavailable. A call never waits for the cell.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/app/core/app_reply.hpp"
#include "agent/core/tool.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::string_view kContextUsageUnavailable =
    "get_context_usage: 上下文用量查询不可用（应用未装配）";

// What the application offers the tool (the builder makes the application implement it).
class ContextUsageSource {
 public:
  virtual ~ContextUsageSource() = default;
  virtual AppResult<base::Json> get_context_usage(std::string_view session_id) = 0;
};

// Filled at most once (later fills are ignored); readers never block.
class ContextUsageCell {
 public:
  void fill(std::weak_ptr<ContextUsageSource> source);
  // The source while the cell is filled and the source alive; else null.
  std::shared_ptr<ContextUsageSource> lock() const;

 private:
  std::once_flag once_;
  std::atomic<bool> filled_{false};
  std::weak_ptr<ContextUsageSource> source_;  // written once, before `filled_` is set
};

class ContextUsageTool final : public Tool {
 public:
  explicit ContextUsageTool(std::shared_ptr<const ContextUsageCell> cell) : cell_(std::move(cell)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  const std::shared_ptr<const ContextUsageCell> cell_;
};

// The call's work without the coroutine frame: the usage of the calling session (`session_id` of
// the context; the arguments are not read), or {"error": …}.
ToolOutput context_usage_tool_output(const ContextUsageCell& cell, const ToolContext& ctx);

}  // namespace agent::app
