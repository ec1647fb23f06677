// The window's commands running out of memory for real, in a child process with the memory reserve
// installed as the application installs it: a synchronous and an asynchronous body each answer the
// cause in words, and the reserve their failure spent is set aside again once it is answered, so
// that the next command that runs out finds it.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "app/ipc/dispatcher.hpp"
#include "base/exception_text.hpp"
#include "base/memory_reserve.hpp"
#include "base/runtime.hpp"
#include "recording_reply.hpp"
#include "support/child_run.hpp"
#include "support/memory_hog.hpp"
#include "support/temp_dir.hpp"

namespace app::ipc::dispatcher_memory_test {
namespace {

namespace fs = std::filesystem;
using ipc_test::RecordingReplies;

// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(2);

// A body's work that runs out of memory for real with a value alive; the limit is as it was once
// the failure has left the work.
void run_out() {
  base::Json value = test_support::many_objects();
  test_support::Hog hog;
  test_support::DataLimitLowered limit;
  if (limit.lowered()) hog.take_all();
}

// In the child: each command runs out twice, each time answered; after each answer, whether the
// reserve was set aside again (asked where the failed command's end has run by then: the serial
// lane's next command, the runtime's one thread). "<answer> armed" a line for each.
int run_commands_out_of_memory(const fs::path& report) {
  if (!base::install_memory_reserve()) return 3;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  RecordingReplies replies;
  if (!dispatcher.register_sync("platform", [](const CommandArgs&) -> CommandResult {
        run_out();
        return "linux";
      }))
    return 4;
  if (!dispatcher.register_sync("auth_status", [](const CommandArgs&) -> CommandResult {
        return base::memory_reserve_armed() ? "armed" : "unarmed";
      }))
    return 4;
  if (!dispatcher.register_async("channel_list", [](CommandArgs) -> boost::asio::awaitable<CommandResult> {
        run_out();
        co_return nullptr;
      }))
    return 4;
  std::ofstream out(report);
  std::size_t answered = 0;
  for (int round = 0; round < 2; ++round) {
    dispatcher.invoke("platform", "{}", replies.responder("sync"));
    dispatcher.invoke("auth_status", "{}", replies.responder("after sync"));
    answered += 2;
    auto answers = replies.wait_for(answered);
    out << answers[answered - 2].tag << ": " << answers[answered - 2].error << " "
        << answers[answered - 1].value.get<std::string>() << "\n";
    dispatcher.invoke("channel_list", "{}", replies.responder("async"));
    answers = replies.wait_for(++answered);
    boost::asio::post(runtime.executor(), boost::asio::use_future([] {})).get();
    out << answers[answered - 1].tag << ": " << answers[answered - 1].error << " "
        << (base::memory_reserve_armed() ? "armed" : "unarmed") << "\n";
  }
  return 0;
}

TEST(DispatcherOutOfMemory, CommandsThatRunOutAnswerTheCauseInWordsAndSetTheReserveAsideAgain) {
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  const std::string oom(base::kOutOfMemoryText);
  const std::string round = "sync: " + oom + " armed\nasync: " + oom + " armed\n";
  EXPECT_EQ(test_support::in_child(report, kChildGuard, [&] { return run_commands_out_of_memory(report); }),
            round + round);
}

}  // namespace
}  // namespace app::ipc::dispatcher_memory_test
