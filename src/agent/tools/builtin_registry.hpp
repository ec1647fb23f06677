// The registry of the built-in workspace tools, filled in a fixed order, and the echo, add and
// danger_rm tools that exercise the tool path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"
#include "agent/core/tool_registry.hpp"
#include "base/async.hpp"

namespace agent {

// A new registry holding the built-in tools. data_describe profiles files, and grep, glob and
// repo_map walk and read, on `blocking_pool`.
ToolRegistry builtin_tool_registry(base::Executor blocking_pool);

// Answers {"text"} with its `text` argument (empty when it is not a string).
class EchoTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

// Answers {"sum": a + b}, null when the sum is not finite.
class AddTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

// A high-risk demonstration: deletes nothing, answers the path it would have deleted.
class DangerRmTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

}  // namespace agent
