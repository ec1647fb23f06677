// The update_plan tool: the model's checklist of a multi-step task, checked, counted and rendered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"

namespace agent {

class UpdatePlanTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

ToolOutput update_plan(const Json& args);

}  // namespace agent
