// Through the application as the host builds it: memory that runs out in a background job of the
// start. A child process holds many sessions of long titles and starts the application again; the
// start's attachment sweep, which lists the sessions, runs under a data limit of what is in use and
// 1 MiB more. Its failure is logged with the job's name, and the process answers the next request.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "base/background.hpp"
#include "base/heap.hpp"
#include "base/log_setup.hpp"
#include "support/child_run.hpp"
#include "support/proc_files.hpp"

namespace agent::app::background_job_memory_test {
namespace {

using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

constexpr std::size_t kSessions = 200;
// Some 16 KiB each: the listing holds three times the headroom.
constexpr std::size_t kTitleCharacters = 5500;
constexpr std::uint64_t kHeadroomKib = 1024;
constexpr std::size_t kBlockingThreads = 4;  // the rig's pool
constexpr std::string_view kSweepFailure = R"(job="attachment sweep")";
// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(5);
constexpr auto kFailureWait = std::chrono::minutes(2);

// Whether the console has been handed the sweep's failure; the writer thread tells the waiting
// one without allocating.
struct FailureWatch {
  std::mutex lock;
  std::condition_variable changed;
  bool seen = false;

  void look(std::string_view text) {
    if (text.find(kSweepFailure) == std::string_view::npos) return;
    {
      std::lock_guard held(lock);
      seen = true;
    }
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock held(lock);
    return changed.wait_for(held, kFailureWait, [this] { return seen; });
  }
};

std::string outcome_of(const std::string& reply) {
  const base::Json value = DispatchRig::parse(reply);
  if (value.value("ok", false) && value["data"].contains("sessions"))
    return "ok sessions " + std::to_string(value["data"]["sessions"].size());
  return "other " + reply.substr(0, 300);
}

// In the child: the application started again over the sessions with the blocking pool held, the
// limit lowered, the pool let go; then, once the failure is logged (or not), the limit restored and
// the sessions asked for. Writes "logged" or "not logged" and the request's outcome to `report`.
int sweep_under_limit(const fs::path& logs, const fs::path& report) {
  FailureWatch watch;
  base::LogWriterOptions options;
  options.logs_dir = logs;
  options.console = [&watch](std::string_view text) { watch.look(text); };
  if (!base::init_logging(std::move(options))) return 3;
  {
    DispatchRig rig;
    std::string title;
    for (std::size_t i = 0; i < kTitleCharacters; ++i) title += "题";
    for (std::size_t i = 0; i < kSessions; ++i) {
      SessionMeta meta;
      meta.id = "s" + std::to_string(i);
      meta.title = title;
      if (!rig.app->store->save_meta(meta)) return 3;
    }
    rig.drop_app();
    // Every worker of the pool held, so that the start's sweep waits for the lowered limit.
    std::latch held(kBlockingThreads);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    for (std::size_t i = 0; i < kBlockingThreads; ++i) {
      base::start_job(rig.runtime.blocking_executor(), "pool hold", [&held, opened] {
        held.count_down();
        opened.wait();
      });
    }
    held.wait();
    rig.rebuild();
    base::release_free_heap();
    rlimit saved{};
    if (::getrlimit(RLIMIT_DATA, &saved) != 0) return 5;
    rlimit lowered = saved;
    lowered.rlim_cur = (test_support::own_status_kib("VmData") + kHeadroomKib) * 1024;
    if (::setrlimit(RLIMIT_DATA, &lowered) != 0) return 6;
    gate.set_value();
    const bool logged = watch.wait();
    ::setrlimit(RLIMIT_DATA, &saved);
    const std::string after = outcome_of(rig.request(R"({"cmd":"list_sessions"})"));
    std::ofstream(report) << (logged ? "logged" : "not logged") << "\n" << after << "\n";
  }
  base::stop_logging();
  return 0;
}

std::string logged_text(const fs::path& logs) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    std::stringstream read;
    read << in.rdbuf();
    text += read.str();
  }
  return text;
}

TEST(BackgroundJobOutOfMemory, MemoryRunningOutInTheStartsSweepIsLoggedWithTheJobsNameAndTheProcessStaysUp) {
  test_support::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path report = dir.path() / "report.txt";
  fs::create_directories(logs);
  const std::string ended =
      test_support::run_in_child([&] { return sweep_under_limit(logs, report); }, kChildGuard);
  ASSERT_EQ(ended, "") << "the application's process did not stay up";
  std::ifstream in(report);
  std::string failure, after;
  std::getline(in, failure);
  std::getline(in, after);
  EXPECT_EQ(failure, "logged");
  EXPECT_EQ(after, "ok sessions " + std::to_string(kSessions));
  const std::string text = logged_text(logs);
  const std::size_t line_start = text.find(kSweepFailure);
  ASSERT_NE(line_start, std::string::npos) << text;
  const std::size_t from = text.rfind('\n', line_start);
  const std::string line =
      text.substr(from == std::string::npos ? 0 : from + 1, text.find('\n', line_start) - from);
  EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
}

}  // namespace
}  // namespace agent::app::background_job_memory_test
