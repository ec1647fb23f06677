// The test runner tool: the project's usual test command, recognised from marker entries directly
// in the working directory, or a given command line run by the shell tool's interpreter; the
// runner's result comes back whole beside the framework and the command that ran.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "agent/core/tool.hpp"

namespace agent {

inline constexpr std::uint64_t kRunTestsDefaultTimeoutMs = 120000;

class RunTestsTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A working directory that cannot be told, or no command and no framework recognised in it.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;
};

}  // namespace agent
