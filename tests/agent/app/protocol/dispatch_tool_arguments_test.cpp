// Through the application as the host builds it: a tool call whose arguments cannot be read is left
// out, and the turn says so instead of ending as if the model had asked for nothing.
#include <gtest/gtest.h>

#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_tool_arguments_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

TEST(DispatchToolArguments, ACallWhoseArgumentsCannotBeReadIsSaidInTheTurn) {
  struct Case {
    const char* name;
    std::string arguments;
    const char* cause;
  };
  const Case cases[] = {
      {"nested deeper than the reader allows",
       R"({"path":)" + std::string(200, '[') + std::string(200, ']') + "}", "参数嵌套超过 127 层"},
      {"cut short", R"({"path":"a.txt)", "参数不是合法 JSON（疑似截断）"},
  };
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(c.name);
      DispatchRig rig;
      bool asked = false;
      rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
        if (asked) return std::nullopt;
        asked = true;
        const Json body = Json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("stream", false))
          return fakes::stream_tool_call("call_1", "fs_read", c.arguments);
        return fakes::whole_tool_call("call_1", "fs_read", c.arguments);
      });
      const Json sent = DispatchRig::parse(
          rig.request(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", "读一下"}}.dump()));
      ASSERT_EQ(sent["ok"], true) << sent.dump();
      const Json events = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})"));
      ASSERT_EQ(events["ok"], true) << events.dump();
      std::string said;
      for (const Json& event : events["data"]["events"]) {
        if (event["kind"] == "note") said += event["text"].get<std::string>();
        EXPECT_NE(event["kind"], "tool_invoked") << event.dump();
      }
      EXPECT_EQ(said, std::string("模型调用工具 fs_read 的") + c.cause + "，这次调用没有执行")
          << events.dump();
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_tool_arguments_test
