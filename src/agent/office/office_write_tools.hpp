// The xlsx_write and pptx_write tools on the agent's tool interface. A call's work (building the
// file, writing and renaming it) runs on the blocking pool, and the call's coroutine awaits it.
// The tools hold no state; the only thing calls share is the counter of temporary names.
#pragma once

#include "agent/core/tool.hpp"
#include "base/async.hpp"

namespace agent::office {

class XlsxWriteTool final : public Tool {
 public:
  // `blocking_pool`: where the file is written (Runtime::blocking_executor).
  explicit XlsxWriteTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
};

class PptxWriteTool final : public Tool {
 public:
  // `blocking_pool`: where the file is written (Runtime::blocking_executor).
  explicit PptxWriteTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
};

}  // namespace agent::office
