// The glob tool: the regular files below a search directory whose path relative to it matches a
// glob pattern, as a sorted list. The walk runs on the blocking pool.
#pragma once

#include <cstdint>

#include "agent/core/tool.hpp"
#include "agent/tools/search_job.hpp"
#include "base/async.hpp"

namespace agent::tools {

inline constexpr std::uint64_t kGlobDefaultMaxResults = 500;

// The whole call, synchronously: the result object or the error output.
ToolOutput glob_run(const Json& args, const ToolContext& ctx, const SearchStop& stop);

class GlobTool final : public Tool {
 public:
  // `blocking_pool`: where the walk runs (Runtime::blocking_executor).
  explicit GlobTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
};

}  // namespace agent::tools
