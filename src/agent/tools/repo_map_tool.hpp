// The repo_map tool: an indented tree of a workspace directory down to a depth limit, the number
// of files seen and the count per extension. Build output, dependency, cache and editor
// directories are left out unless asked for. The walk runs on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "agent/core/tool.hpp"
#include "agent/tools/search_job.hpp"
#include "base/async.hpp"

namespace agent::tools {

inline constexpr std::array<std::string_view, 14> repo_map_skip_dirs = {
    ".git",   "dist",   "venv",   "build",  ".venv",   ".idea",       ".next",
    "target", ".cargo", "vendor", ".turbo", ".vscode", "__pycache__", "node_modules"};

// The whole call, synchronously: the result object or the error output.
ToolOutput repo_map_run(const Json& args, const ToolContext& ctx, const SearchStop& stop);

class RepoMapTool final : public Tool {
 public:
  // `blocking_pool`: where the walk runs (Runtime::blocking_executor).
  explicit RepoMapTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;

 private:
  base::Executor blocking_pool_;
};

}  // namespace agent::tools
