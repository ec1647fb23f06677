// The code_run tool: a piece of Node.js or Python code run in the calling session's persistent
// kernel (code_run_state.hpp), under a time-out and the turn's cancel token. A kernel that dies
// before or while a request is out is replaced once within the call, and the code runs again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "agent/core/tool.hpp"
#include "agent/tools/code_run_state.hpp"

namespace agent {

inline constexpr std::uint64_t kCodeRunDefaultTimeoutMs = 60000;
inline constexpr std::uint64_t kCodeRunMaxTimeoutMs = 300000;
inline constexpr std::size_t kCodeRunResultCap = 65536;
inline constexpr std::size_t kCodeRunStreamCap = 102400;

// "60", "1.5", "0.001": the time-out in seconds as the shortest decimal of a single-precision value.
std::string timeout_seconds_text(std::uint64_t timeout_ms);

class CodeRunTool : public Tool {
 public:
  explicit CodeRunTool(std::shared_ptr<CodeRunState> state) : state_(std::move(state)) {}
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A language missing or unknown, code missing or blank, a working directory that cannot be told.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  std::shared_ptr<CodeRunState> state_;
};

}  // namespace agent
