// A switch of the global approval policy while a turn waits on an approval card, through the
// protocol entry: the waiting call keeps its card and is decided by the user's answer, the policy
// read back is the new one, and the next call of the turn is admitted under it.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_policy_switch_waiting_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

TEST(DispatchPolicySwitchWaiting, AWaitingCardIsDecidedByItsAnswerAndTheNextCallByTheNewPolicy) {
  struct Case {
    const char* to;
    bool approved;
    bool second_carded;
    bool second_ran;  // refused on a card, or under never without one, it did not
  };
  for (const Case c : {Case{"full", true, false, true}, Case{"never", true, false, false},
                       Case{"full", false, false, true}, Case{"on-request", true, true, false}}) {
    SCOPED_TRACE(std::string(c.to) + (c.approved ? " approved" : " refused"));
    DispatchRig rig;
    ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"set_policy","approval":"on-request"})"))["ok"], true);
    const std::string text = "请运行两次";
    int asked = 0;
    rig.chat->respond(
        [&](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
          if (request.body.find(text) == std::string::npos) return std::nullopt;
          ++asked;
          if (asked == 1) return fakes::whole_tool_call("c1", "shell", R"({"cmd":"echo one"})");
          if (asked == 2) return fakes::whole_tool_call("c2", "shell", R"({"cmd":"echo two"})");
          return std::nullopt;
        });
    rig.chat->script({"好了"});
    auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", text}}.dump());
    const auto waiting = [&](const char* id) {
      for (const auto& p : rig.app->approvals->pending_approvals_for_session("s1"))
        if (p.call_id == id) return true;
      return false;
    };
    const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(DispatchRig::until([&] { return waiting("c1") || ready(); }));
    ASSERT_TRUE(waiting("c1"));
    ASSERT_EQ(DispatchRig::parse(
                  rig.request(Json{{"cmd", "set_policy"}, {"approval", c.to}}.dump()))["data"]["approval"],
              c.to);
    EXPECT_TRUE(waiting("c1"));
    EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"get_policy"})"))["data"]["approval"], c.to);
    const Json answer = DispatchRig::parse(rig.request(
        Json{{"cmd", "approve"}, {"session_id", "s1"}, {"call_id", "c1"}, {"approved", c.approved}}.dump()));
    EXPECT_EQ(answer["data"]["resolved"], true);
    ASSERT_TRUE(DispatchRig::until([&] { return waiting("c2") || ready(); }));
    EXPECT_EQ(waiting("c2"), c.second_carded);
    if (waiting("c2")) rig.request(R"({"cmd":"approve","session_id":"s1","call_id":"c2","approved":false})");
    EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
    const Json events = DispatchRig::parse(
        rig.request(R"({"cmd":"get_events","session_id":"s1","limit":200})"))["data"]["events"];
    Json ran = Json::object();
    for (const Json& e : events)
      if (e.value("kind", "") == "tool_result") ran[e.value("call_id", "")] = e.value("ok", false);
    EXPECT_EQ(ran, (Json{{"c1", c.approved}, {"c2", c.second_ran}}));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_policy_switch_waiting_test
