// A connector's answer under an id its request does not carry (text for the number, or one the
// application never gave) fails the call at once with that cause, not as a time-out a minute later.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"

namespace agent::app::dispatch_unmatched_answer_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// Each case runs one whole turn in which the connector answers its only tool call under an id the
// request did not carry. The call's failure is read from the session's log, since the turn itself
// still completes.
TEST(DispatchUnmatchedAnswer, AnAnswerUnderAnotherIdFailsTheCallWithItsCause) {
  struct Case {
    // Called while the request is being answered, because the real id is known only then. It
    // arrives as text, so Json(id) gives a JSON string: a request numbered 5 is answered with "5".
    std::function<Json(const std::string& id)> id_of;  // the answer's id, from the request's
    // May hold $ID, which stands for the id of the request and is filled in once the call has been
    // made.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {[](const std::string& id) { return Json(id); }, "回答的 id \"$ID\" 对不上任何请求"},
      {[](const std::string&) { return Json(987654); }, "回答的 id 987654 对不上任何请求"},
  };
  for (const Case& c : cases) {
    // Declared before the server, which runs on this rig's executor and so has to be destroyed
    // first.
    DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
    fakes::FakeMcpHttpServer server(rig.runtime.executor());
    std::string asked_id;
    server.script_call([&](const std::string& id) {
      asked_id = id;
      const Json answer = {{"jsonrpc", "2.0"},
                           {"id", c.id_of(id)},
                           {"result", {{"content", Json::array({{{"type", "text"}, {"text", "迟到"}}})}}}};
      return net::HttpResponse::json(200, answer.dump());
    });
    ASSERT_EQ(DispatchRig::parse(rig.request(
                  Json{{"cmd", "add_mcp_server"},
                       {"name", "docs"},
                       {"config", {{"type", "http"}, {"url", server.url()}, {"approval", "never"}}}}
                      .dump()))["ok"],
              true);
    // The tool has to be listed before the send, or the turn could start without it.
    ASSERT_TRUE(DispatchRig::until([&] {
      const auto state = rig.app->hub->connector_state("docs");
      return state && state->tool_names == std::vector<std::string>{"mcp_docs_echo"};
    }));
    // Two model answers for one turn: the first makes the call, the second ends the turn after the
    // model has been given the failed result.
    rig.chat->answer(fakes::whole_tool_call("call-1", "mcp_docs_echo", R"({"message":"hi"})"));
    rig.chat->script({"好了"});
    const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"调一下"})"));
    ASSERT_EQ(reply["data"]["reason"], "completed") << reply;
    const Json events = rig.data(R"({"cmd":"get_events","session_id":"s1"})");
    std::string output;
    for (const Json& e : events["events"]) {
      if (e.value("kind", "") == "tool_result") output = e["output"].dump();
    }
    std::string cause = c.cause;
    // With request id 5 the first cause comes to name "5"; the second has no $ID and stays as
    // written.
    if (const auto at = cause.find("$ID"); at != std::string::npos) cause.replace(at, 3, asked_id);
    // The output is dumped JSON, where the quotes around the id are escaped, so the cause is
    // dumped as well and its outer pair of quotes cut off before the search.
    EXPECT_NE(output.find(Json(cause).dump().substr(1, Json(cause).dump().size() - 2)), std::string::npos)
        << output;
    EXPECT_EQ(output.find("超时"), std::string::npos) << output;
  }
}

// A second answer of a call already answered, its id written as text or as a float, while the
// next call waits: a late answer of an id given before, it fails no other call.
TEST(DispatchUnmatchedAnswer, ALateAnswerOfAnEarlierCallFailsNoOtherCall) {
  // For a first call numbered 3 these give "3" and 3.0, neither written as the integer that was
  // sent.
  const std::vector<std::function<Json(const std::string& id)>> stale_ids = {
      [](const std::string& id) { return Json(id); },
      [](const std::string& id) { return Json(std::stod(id)); },
  };
  for (const auto& stale_id : stale_ids) {
    DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
    fakes::FakeMcpHttpServer server(rig.runtime.executor());
    const auto answer_of = [](const Json& id, const std::string& text) {
      return Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"result", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
    };
    // Written by the first scripted call and read by the second, which repeats it as its stale id.
    std::string first_id;
    server.script_call([&](const std::string& id) {
      first_id = id;
      // Parsing the text turns the id back into the number the request carried, so this answer
      // matches.
      return net::HttpResponse::json(200, answer_of(Json::parse(id), "第一次").dump());
    });
    server.script_call([&](const std::string& id) {
      // The stale answer comes first in the stream, so it is met while the second call still
      // waits; the matching one follows it.
      return fakes::sse_response({"data: " + answer_of(stale_id(first_id), "重复").dump() + "\n\n",
                                  "data: " + answer_of(Json::parse(id), "第二次").dump() + "\n\n"});
    });
    ASSERT_EQ(DispatchRig::parse(rig.request(
                  Json{{"cmd", "add_mcp_server"},
                       {"name", "docs"},
                       {"config", {{"type", "http"}, {"url", server.url()}, {"approval", "never"}}}}
                      .dump()))["ok"],
              true);
    ASSERT_TRUE(DispatchRig::until([&] {
      const auto state = rig.app->hub->connector_state("docs");
      return state && state->tool_names == std::vector<std::string>{"mcp_docs_echo"};
    }));
    // The calls are in separate model answers, so the second is made only after the first has its
    // result and its id is already used up.
    rig.chat->answer(fakes::whole_tool_call("call-1", "mcp_docs_echo", R"({"message":"a"})"));
    rig.chat->answer(fakes::whole_tool_call("call-2", "mcp_docs_echo", R"({"message":"b"})"));
    rig.chat->script({"好了"});
    const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"调两次"})"));
    ASSERT_EQ(reply["data"]["reason"], "completed") << reply;
    const Json events = rig.data(R"({"cmd":"get_events","session_id":"s1"})");
    std::vector<std::string> outputs;
    for (const Json& e : events["events"]) {
      if (e.value("kind", "") == "tool_result") outputs.push_back(e["output"].dump());
    }
    // Stops the test here if a result is absent, as both are indexed below.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_NE(outputs[0].find("第一次"), std::string::npos) << outputs[0];
    EXPECT_NE(outputs[1].find("第二次"), std::string::npos) << outputs[1];
    // The stale answer must not surface as the unmatched-id failure that the test above expects.
    EXPECT_EQ(outputs[1].find("对不上"), std::string::npos) << outputs[1];
  }
}

}  // namespace
}  // namespace agent::app::dispatch_unmatched_answer_test
