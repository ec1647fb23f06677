// A window's command whose work is done but whose answer cannot be made, memory having run out for
// real in between (in a child process, the memory reserve installed as the application installs
// it): the page is answered the cause in words rather than left without an answer.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/ipc/dispatcher.hpp"
#include "base/exception_text.hpp"
#include "base/memory_reserve.hpp"
#include "base/runtime.hpp"
#include "recording_reply.hpp"
#include "support/child_run.hpp"
#include "support/memory_hog.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"

namespace app::ipc::dispatcher_answer_memory_test {
namespace {

namespace fs = std::filesystem;
using ipc_test::RecordingReplies;

// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(2);

// Every block malloc still gives, taken past the allocator's new handler, so that the memory
// reserve stays set aside; freed when destroyed, the data limit as it was.
class MallocHog {
 public:
  MallocHog() {
    ::getrlimit(RLIMIT_DATA, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = (test_support::own_status_kib("VmData") + 1024) * 1024;
    if (::setrlimit(RLIMIT_DATA, &lowered) != 0) return;
    while (void* block = std::malloc(64)) {
      *static_cast<void**>(block) = head_;
      head_ = block;
    }
  }
  MallocHog(const MallocHog&) = delete;
  MallocHog& operator=(const MallocHog&) = delete;
  ~MallocHog() {
    while (head_) {
      void* next = *static_cast<void**>(head_);
      std::free(head_);
      head_ = next;
    }
    ::setrlimit(RLIMIT_DATA, &saved_);
  }

 private:
  rlimit saved_{};
  void* head_ = nullptr;
};

// The memory held from the end of a command's work until its answer has come.
std::optional<MallocHog> g_held;

// A value of many members, made before the memory runs out; the answer copies it.
base::Json done_work() {
  base::Json value = test_support::many_objects();
  g_held.emplace();
  return value;
}

// In the child: the command's work returns its value with the memory run out; "<answer>".
int answer_with_memory_run_out(bool async, const fs::path& report) {
  if (!base::install_memory_reserve()) return 3;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  RecordingReplies replies;
  const bool registered =
      async ? dispatcher
                  .register_async(
                      "channel_list",
                      [](CommandArgs) -> boost::asio::awaitable<CommandResult> { co_return done_work(); })
                  .has_value()
            : dispatcher
                  .register_sync("platform", [](const CommandArgs&) -> CommandResult { return done_work(); })
                  .has_value();
  if (!registered) return 4;
  dispatcher.invoke(async ? "channel_list" : "platform", "{}", replies.responder("answer"));
  // The answers are read once the memory is back: their copy would meet the memory run out.
  replies.wait_until(1);
  g_held.reset();
  const auto answers = replies.wait_for(1);
  std::ofstream(report) << (answers[0].ok ? "ok" : answers[0].error);
  return 0;
}

TEST(DispatcherAnswerOutOfMemory, AnAnswerThatCannotBeMadeAnswersTheCauseInWords) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    EXPECT_EQ(test_support::in_child(report, kChildGuard,
                                     [&] { return answer_with_memory_run_out(async, report); }),
              std::string(base::kOutOfMemoryText));
  }
}

}  // namespace
}  // namespace app::ipc::dispatcher_answer_memory_test
