#include "agent/tools/search_job.hpp"

#include "agent/tools/dir_walk.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/exception_text.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <exception>

namespace agent::tools::search_job_detail {

namespace asio = boost::asio;

struct JobState {
  SearchStop stop;
  SearchJob job;
  std::optional<ToolOutput> out;
  std::exception_ptr failure;  // what left the job, for the awaiting coroutine

  void run() {
    try {
      out = job(stop);
    } catch (const std::exception& e) {
      out = json_error(base::exception_text(e));
    }
  }
};

// Sets the drop flag when the awaiting coroutine goes away before the job has finished.
struct DropOnExit {
  SearchStop stop;
  ~DropOnExit() { stop.drop(); }
};

struct JobInitiation {
  base::Executor pool;
  std::shared_ptr<JobState> state;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto work = [handler = std::move(handler), home = std::move(home), state = state]() mutable {
      try {
        state->run();
      } catch (...) {
        state->failure = std::current_exception();
      }
      asio::dispatch(home, std::move(handler));
    };
    // Only after the handler has been moved: moving it resets the slot.
    if (slot.is_connected()) {
      slot.assign([stop = state->stop](asio::cancellation_type) { stop.drop(); });
    }
    // completion: the job resumes its awaiting coroutine whatever its end, which it hands on.
    asio::post(pool, std::move(work));
  }
};

}  // namespace agent::tools::search_job_detail

namespace agent::tools {

namespace sj = search_job_detail;

boost::asio::awaitable<ToolOutput> run_search_job(base::Executor pool, SearchStop stop, SearchJob job) {
  auto state = std::make_shared<sj::JobState>(sj::JobState{stop, std::move(job), std::nullopt, nullptr});
  sj::DropOnExit guard{stop};
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  sj::JobInitiation initiation{std::move(pool), state};
  auto started = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(started);
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->out);
}

std::string search_path_arg(const Json& args) {
  const std::string* path = text_arg(args, "path");
  return path != nullptr ? *path : std::string(".");
}

void report_skipped_entry(std::string_view tool, const WalkFailure& failure) {
  // One write per line, so that lines of calls running at once do not mix.
  const std::string line = std::string(tool) + ": 跳过无法访问的条目 " + walk_path_text(failure.path) + "：" +
                           failure.message + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string walk_root_failure(std::string_view tool, const std::string& root, const std::string& error) {
  return std::string(tool) + ": 遍历 " + walk_path_text(root) + " 失败：" + error +
         "（路径不存在或无权限？）";
}

}  // namespace agent::tools
