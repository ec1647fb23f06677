// Two ask_user calls of one answer: the question the user is shown names the call that asked it (the
// first; the second is refused while it waits), so that the page ties the card to that call's box,
// not to the last box of the answer. The events are recorded for the page's
// test (tests/ui/workbench_two_asks.test.js) when TV_TWO_ASKS_REPLIES names a file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/fake_chat_server.hpp"

namespace agent::app::dispatch_two_asks_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

std::string question(const std::string& id, const std::string& text) {
  return Json{
      {"questions", Json::array({{{"id", id},
                                  {"header", "确认"},
                                  {"question", text},
                                  {"options", Json::array({{{"label", "是"}, {"description", "继续"}},
                                                           {{"label", "否"}, {"description", "停下"}}})}}})}}
      .dump();
}

TEST(DispatchTwoAsks, TheQuestionNamesTheCallThatAskedIt) {
  DispatchRig rig;
  rig.chat->answer(fakes::whole_tool_calls({{"ask-1", "ask_user", question("first", "先问这个？")},
                                            {"ask-2", "ask_user", question("second", "再问那个？")}}));
  rig.chat->script({"都问完了"});
  auto turn = rig.start(R"({"cmd":"send","session_id":"s1","text":"问我两件事"})");
  // The first call asks; the second is answered at once that a question is still open.
  std::string request_id;
  ASSERT_TRUE(DispatchRig::until([&] {
    const Json pending = rig.data(R"({"cmd":"list_pending_questions","session_id":"s1"})")["pending"];
    if (pending.size() != 1) return false;
    request_id = pending[0]["request_id"];
    return true;
  }));
  rig.data(Json{
      {"cmd", "answer_question"},
      {"request_id", request_id},
      {"answers", Json::array({Json::array({"是"})})},
      {"session_id",
       "s1"}}.dump());
  const Json done = DispatchRig::parse(turn.get());
  ASSERT_EQ(done["data"]["reason"], "completed") << done;

  const Json events = rig.data(R"({"cmd":"get_events","session_id":"s1"})");
  std::vector<std::string> asking;
  for (const Json& e : events["events"]) {
    if (e.value("kind", "") == "question_asked") asking.push_back(e.value("call_id", ""));
  }
  EXPECT_EQ(asking, (std::vector<std::string>{"ask-1"}));
  dispatch_held_rig::record_reply(
      "TV_TWO_ASKS_REPLIES", "get_events#two_asks",
      DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})")));
}

}  // namespace
}  // namespace agent::app::dispatch_two_asks_test
