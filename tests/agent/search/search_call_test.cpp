// The search tools' calls on the runtime: the work runs on the blocking pool with the same
// answers, and a started search stops when the turn is cancelled or the call is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/tools/dir_walk.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "agent/tools/repo_map_tool.hpp"
#include "base/runtime.hpp"
#include "search_fixture.hpp"

namespace agent::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using search_test::context_at;
using search_test::write_file;

ToolCallResult call_on(base::Runtime& runtime, Tool& tool, Json args, const ToolContext& ctx) {
  return boost::asio::co_spawn(runtime.executor(), tool.call(std::move(args), ctx), boost::asio::use_future)
      .get();
}

void make_tree(const fs::path& root, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < files; ++f)
      write_file(dir / ("f" + std::to_string(f) + ".txt"), "line one\nneedle two\n");
  }
}

// Clears the walk hook however the test ends.
struct HookReset {
  ~HookReset() { set_dir_walk_item_hook(nullptr); }
};

TEST(SearchCall, AnswersAsTheSynchronousRun) {
  test_support::TempDir dir;
  make_tree(dir.path(), 2, 3);
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
  const ToolContext ctx = context_at(dir.path());
  GrepTool grep(runtime.blocking_executor());
  GlobTool glob(runtime.blocking_executor());
  RepoMapTool repo_map(runtime.blocking_executor());
  const Json grep_args{{"pattern", "needle"}, {"max_results", 4}};
  EXPECT_EQ(call_on(runtime, grep, grep_args, ctx).value(), grep_run(grep_args, ctx, SearchStop()));
  const Json glob_args{{"pattern", "**/*.txt"}};
  EXPECT_EQ(call_on(runtime, glob, glob_args, ctx).value(), glob_run(glob_args, ctx, SearchStop()));
  EXPECT_EQ(call_on(runtime, repo_map, Json::object(), ctx).value(),
            repo_map_run(Json::object(), ctx, SearchStop()));
  // Refusals are settled before any walk.
  EXPECT_EQ(call_on(runtime, grep, Json::object(), ctx).value(), json_error("grep: 'pattern' is required"));
}

TEST(SearchCall, CancelledTurnStopsALargeWalkQuickly) {
  test_support::TempDir dir;
  make_tree(dir.path(), 10, 2000);
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  GrepTool grep(runtime.blocking_executor());
  ToolContext ctx = context_at(dir.path());
  ctx.cancel = CancelToken();

  // The walk pauses at its thousandth item until the turn has been cancelled from this thread.
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool cancelled = false;
  std::atomic<int> items{0};
  HookReset reset;
  set_dir_walk_item_hook([&] {
    if (++items != 1000) return;
    std::unique_lock guard(lock);
    reached = true;
    changed.notify_all();
    changed.wait_for(guard, 90s, [&] { return cancelled; });
  });
  auto answer = boost::asio::co_spawn(runtime.executor(),
                                      grep.call(Json{{"pattern", "needle"}, {"max_results", 1'000'000}}, ctx),
                                      boost::asio::use_future);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 90s, [&] { return reached; }));
    ctx.cancel->cancel();
    cancelled = true;
    changed.notify_all();
  }
  const ToolCallResult out = answer.get();
  EXPECT_EQ(out.value(), json_error("cancelled by user"));
  // The cancel came before the walk went on from its thousandth of 20 000 items: it stops within
  // the next hundred, however slow the machine.
  EXPECT_LT(items.load(), 1100);
}

TEST(SearchCall, DroppingTheCallStopsTheWalk) {
  test_support::TempDir dir;
  make_tree(dir.path(), 2, 1000);
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  GlobTool glob(runtime.blocking_executor());
  const ToolContext ctx = context_at(dir.path());
  // Every item takes 100 ms: the whole walk would take 200 s, far beyond the hang guard below.
  std::atomic<int> items{0};
  HookReset reset;
  set_dir_walk_item_hook([&] {
    ++items;
    std::this_thread::sleep_for(100ms);
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = boost::asio::co_spawn(runtime.executor(),
                                      base::with_timeout(glob.call(Json{{"pattern", "**"}}, ctx), 50ms),
                                      boost::asio::use_future);
  const auto out = answer.get();
  EXPECT_FALSE(out);
  // A hang guard only: the call's time-out is 50 ms, a walk that went on takes 200 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
  EXPECT_LT(items.load(), 1000);
}

}  // namespace
}  // namespace agent::tools
