/*
 * Checks the text exchanged with the page in both directions: requests parsed into a command and
 * its arguments, answers written as JSON, and events written as a script call. Results are
 * compared as exact strings, so key order and spacing count too.
 */
#include "shell/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace shell {
namespace {

struct RequestCase {
  const char* text;
  bool ok;
  const char* command;
  // Compared just when ok is true; a refused request is checked for its error kind instead.
  const char* args;
};

TEST(IpcProtocol, ReadsRequests) {
  const RequestCase cases[] = {
      {R"({"c":"get_app_version","a":{}})", true, "get_app_version", "{}"},
      {R"({"c":"send","a":{"to":"x","n":[1,2]}})", true, "send", R"({"to":"x","n":[1,2]})"},
      {R"({"c":"ping"})", true, "ping", "null"},
      {R"({"c":"ping","a":null})", true, "ping", "null"},
      {R"({"a":{}})", false, "", ""},
      {R"({"c":5,"a":{}})", false, "", ""},
      {R"(["c","ping"])", false, "", ""},
      {R"({"c":"ping")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = parse_ipc_request(c.text);
    ASSERT_EQ(request.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(request.error().kind, base::ErrorKind::Parse);
      continue;
    }
    EXPECT_EQ(request->command, c.command);
    EXPECT_EQ(request->args_json, c.args);
  }
}

TEST(IpcProtocol, WritesAnswers) {
  EXPECT_EQ(ipc_ok(base::Json(nullptr)), R"({"ok":true,"v":null})");
  // Keys keep the order they were given in, b before a, and Chinese text is written unescaped.
  EXPECT_EQ(ipc_ok(base::Json{{"b", 1}, {"a", "世界"}}), R"({"ok":true,"v":{"b":1,"a":"世界"}})");
  EXPECT_EQ(ipc_error("尚未连接"), R"({"ok":false,"e":"尚未连接"})");
  EXPECT_EQ(ipc_error("quote \" and \\"), R"({"ok":false,"e":"quote \" and \\"})");
  // Bytes that are not UTF-8 still give a JSON text the page can parse.
  auto parsed = base::Json::parse(ipc_error("bad \xff byte"), nullptr, false);
  // Parsing runs with exceptions off, so bad JSON would show up as a discarded value.
  EXPECT_FALSE(parsed.is_discarded());
}

TEST(IpcProtocol, EventScriptCannotBreakOut) {
  EXPECT_EQ(emit_script("core://event", base::Json{{"type", "actbar"}}),
            R"(window.__QV__&&window.__QV__._emit("core://event",{"type":"actbar"}))");
  // The quote inside the name is written with a backslash, so the string literal goes on and
  // alert(1) stays plain text.
  EXPECT_EQ(emit_script("x\");alert(1);//", base::Json("</script>")),
            R"(window.__QV__&&window.__QV__._emit("x\");alert(1);//","</script>"))");
}

}  // namespace
}  // namespace shell
