// A server that streams each call whole in one fragment without "index", under one repeated id or
// under none: each fragment is a call of its own and runs; none is merged into the one before it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_call_ids_rig.hpp"

namespace agent::app::dispatch_unindexed_calls_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using namespace dispatch_call_ids_rig;

TEST(DispatchUnindexedCalls, WholeCallsUnderARepeatedIdOrNoneRunEach) {
  const std::vector<std::pair<std::string, std::string>> ids = {{"fc-1", "fc-1"}, {"", ""}, {"fc-1", ""}};
  for (const auto& [first, second] : ids) {
    SCOPED_TRACE(first + "/" + second);
    DispatchRig rig;
    write_files(rig);
    rig.chat->script({"好了"});
    bool asked = false;
    rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
      if (asked || !fakes::offers_tools(r.body) || fakes::last_user_message(r.body).text != "读两个文件")
        return std::nullopt;
      asked = true;
      return fakes::stream_tool_calls(
          {{first, "fs_read", read_call("small.txt")}, {second, "fs_read", read_call("other.txt")}},
          fakes::CallIndex::LeftOut);
    });
    const auto outcome = streamed_turn(rig, "读两个文件");
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->reason, TurnEndReason::Completed);

    std::vector<std::string> outputs;
    std::string notes;
    for (const Json& e : events_of(rig)) {
      if (e.value("kind", "") == "tool_result")
        outputs.push_back(e["output"].value("text", e["output"].dump()));
      if (e.value("kind", "") == "note") notes += e.value("text", "");
    }
    EXPECT_EQ(outputs, (std::vector<std::string>{kCurrent, "另一个文件"}));
    EXPECT_EQ(notes, "");
    expect_every_turn_request_in_order(rig);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_unindexed_calls_test
