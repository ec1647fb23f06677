// The search tools' work on the blocking pool. A walk of a large tree takes a while, so it runs
// on the worker pool while the call's coroutine waits, and it can be stopped: by the turn's cancel
// token, and by a stop flag that dropping the call sets (cancelling the awaiting operation, or
// destroying its coroutine). The walk looks at both between entries; a stopped search ends with
// the error "cancelled by user" and no partial list.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"
#include "agent/tools/dir_walk.hpp"
#include "base/async.hpp"

namespace agent::tools {

inline constexpr const char* kCancelledByUser = "cancelled by user";

class SearchStop {
 public:
  explicit SearchStop(std::optional<CancelToken> token = std::nullopt)
      : token_(std::move(token)), dropped_(std::make_shared<std::atomic<bool>>(false)) {}

  bool requested() const {
    return dropped_->load(std::memory_order_acquire) || (token_ && token_->is_cancelled());
  }
  // Marks the call as dropped; every copy sees it.
  void drop() const { dropped_->store(true, std::memory_order_release); }

 private:
  std::optional<CancelToken> token_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

using SearchJob = std::move_only_function<ToolOutput(const SearchStop&)>;

// Runs `job` on `pool` and gives its output to the calling coroutine, which resumes on its own
// executor. The job owns everything it reads.
boost::asio::awaitable<ToolOutput> run_search_job(base::Executor pool, SearchStop stop, SearchJob job);

// The `path` argument of a search tool when it is text, else ".".
std::string search_path_arg(const Json& args);

// Writes the diagnostic line of an entry a walk skipped to standard error:
// "{tool}: 跳过无法访问的条目 {path}：{error}".
void report_skipped_entry(std::string_view tool, const WalkFailure& failure);

// The failure text of a walk whose root cannot be read:
// "{tool}: 遍历 {root} 失败：{error}（路径不存在或无权限？）".
std::string walk_root_failure(std::string_view tool, const std::string& root, const std::string& error);

}  // namespace agent::tools
