// The model-facing names of MCP tools, the adapter's descriptor and its results over a scripted session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/mcp_tool.hpp"
#include "fakes/scripted_mcp_session.hpp"
#include "mcp_rig.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent::mcp;
using base::Json;

// Checks how a server's tools are shown to the model and how their results come back, without
// starting a process. Names are built from server and tool name, and the adapter turns a listed
// tool into a spec and each call into an output. A scripted session stands behind the adapter: a
// test sets its next answer, runs a call and reads the output or the recorded arguments. The last
// tests cover the helpers for text, prompts and timeouts, and the notification channel.
TEST(McpToolName, Examples) {
  struct Case {
    std::string server;
    std::string tool;
    std::string name;
  };
  // "mcp_github_" takes 11 bytes, so 53 more make exactly 64: the longest name here that is kept
  // whole.
  const std::string tool53(53, 't');
  // Characters outside the allowed set become one underscore each, counted by character and not by
  // byte. A server name over 32 bytes keeps 24 and gets an 8-digit hash; a full name over 64 bytes
  // keeps 56 and gets one. Below those limits there is no hash, so "a.b" and "a b" end up with the
  // same name.
  const std::vector<Case> cases = {
      {"github", "create_issue", "mcp_github_create_issue"},
      {"GitHub", "create_issue", "mcp_GitHub_create_issue"},
      {"文件 服务", "read.file", "mcp_______read_file"},
      {std::string(32, 's'), "x", "mcp_" + std::string(32, 's') + "_x"},
      {"enterprise-knowledge-base-connector", "search", "mcp_enterprise-knowledge-bas94bc7941_search"},
      {"github", tool53, "mcp_github_" + tool53},
      {"github", "list_repository_collaborators_with_permissions_and_invitations",
       "mcp_github_list_repository_collaborators_with_permission706afc87"},
      {"a", "a.b", "mcp_a_a_b"},
      {"a", "a b", "mcp_a_a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.name) << c.server << " " << c.tool;
  EXPECT_EQ(mcp_tool_name("github", "list_repository_collaborators_with_permissions_and_invitations").size(),
            64u);
  // 33 bytes are one too many, so the server part shrinks to 24 + 8 = 32, between the 4-byte
  // prefix and "_x".
  EXPECT_EQ(mcp_tool_name(std::string(33, 's'), "x").size(), 4u + 32 + 1 + 1);
  // A 100-byte tool name under a 37-byte prefix: 19 bytes and the 8-digit hash fill 64 bytes.
  EXPECT_EQ(mcp_tool_name(std::string(40, 's'), std::string(100, 't')).size(), 64u);
}

using fakes::ScriptedSession;

TEST(McpToolAdapter, SpecAndTraits) {
  auto session = std::make_shared<ScriptedSession>();
  McpServerEntry entry;
  entry.transport = StdioTransport{"x", {}, {}};
  const McpToolInfo info{"create_issue", "Creates",
                         Json{{"type", "object"}, {"required", Json::array({"t"})}}};
  // The approval text is matched with its case: "Always" is not "always" and falls back to asking
  // on request. Only the exact "never" clears the high-risk mark.
  for (const auto& [approval, mode, high_risk] :
       std::vector<std::tuple<std::string, agent::ApprovalMode, bool>>{
           {"never", agent::ApprovalMode::Never, false},
           {"on-request", agent::ApprovalMode::OnRequest, true},
           {"Always", agent::ApprovalMode::OnRequest, true},
           {"always", agent::ApprovalMode::Always, true}}) {
    entry.approval = approval;
    // The adapter is built anew in each round, because the approval changes in the entry between
    // rounds.
    const agent::ToolSpec spec = make_mcp_tool("Git Hub", entry, info, session)->spec();
    EXPECT_EQ(spec.name, "mcp_Git_Hub_create_issue");
    EXPECT_EQ(spec.description, "Creates");
    EXPECT_EQ(spec.parameters, info.input_schema);
    // The group keeps the server name as written, space included, while the tool name above has it
    // replaced.
    EXPECT_EQ(spec.traits.group, "mcp:Git Hub");
    EXPECT_FALSE(spec.traits.read_only);
    EXPECT_EQ(spec.traits.high_risk, high_risk) << approval;
    EXPECT_TRUE(spec.traits.open_world && spec.traits.memory_gate);
    EXPECT_EQ(spec.traits.approval, mode) << approval;
    EXPECT_TRUE(spec.traits.path_params.empty() && !spec.traits.capability && !spec.traits.write_mode_param);
  }
}

// A tool listed with an input schema that is no object is offered to the model with an object schema.
TEST(McpToolAdapter, ASchemaThatIsNoObjectIsOfferedAsTheEmptyObjectSchema) {
  auto session = std::make_shared<ScriptedSession>();
  McpServerEntry entry;
  entry.transport = StdioTransport{"x", {}, {}};
  // The last two are objects themselves but do not declare the plain type "object"; a list of
  // types that includes it is not enough.
  for (const Json& schema : {Json(nullptr), Json::array(), Json("object"), Json(3), Json({{"type", "array"}}),
                             Json({{"type", Json::array({"object", "null"})}})}) {
    const McpToolInfo info{"t", "d", schema};
    // The unsuitable schema is replaced as a whole; none of its members is carried over.
    EXPECT_EQ(make_mcp_tool("s", entry, info, session)->spec().parameters, Json({{"type", "object"}}))
        << schema.dump();
  }
  // An object schema without its type keeps its members and is given the type.
  const Json untyped = {{"properties", {{"q", {{"type", "string"}}}}}};
  const Json offered = make_mcp_tool("s", entry, McpToolInfo{"t", "d", untyped}, session)->spec().parameters;
  EXPECT_EQ(offered["type"], "object");
  EXPECT_EQ(offered["properties"], untyped["properties"]);
}

TEST(McpToolAdapter, CallResults) {
  base::Runtime rt;
  auto session = std::make_shared<ScriptedSession>();
  McpToolAdapter tool("mcp_s_t", "t", "", agent::ToolTraits{}, Json::object(), session);
  // Sets the scripted answer, then runs one call. value() throws if the call yields an error
  // instead of an output, so each use also checks that failures are reported inside a ToolOutput.
  auto call = [&](McpResult<Json> answer, Json args = Json::object()) {
    session->answer = std::move(answer);
    auto out = mcp_test::run(rt, tool.call(std::move(args), agent::ToolContext{}));
    return out.value();
  };
  const std::string three_byte = "界";  // 3 bytes
  struct Case {
    Json result;
    std::string output;
    bool ok;
  };
  // Texts are joined with a newline; items whose text is absent or null are skipped, and numbers
  // and booleans are written out. Structured content alone gives an empty text. Only a boolean
  // true in isError makes a failure: the string "yes" does not.
  const std::vector<Case> cases = {
      {Json::parse(
           R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})"),
       R"({"text":"a\nb"})", true},
      {Json::parse(R"({"content":[{"text":5},{"text":null},{"text":true}]})"), R"({"text":"5\ntrue"})", true},
      {Json::parse(R"({"structuredContent":{"a":1}})"), R"({"text":""})", true},
      {nullptr, R"({"text":""})", true},
      {Json::parse(R"({"isError":"yes","content":[{"text":"fine"}]})"), R"({"text":"fine"})", true},
      {Json::parse(R"({"isError":true})"), R"({"error":"连接器工具返回错误: "})", false},
      {Json::parse(R"({"isError":true,"content":[{"text":"boom"}]})"),
       R"({"error":"连接器工具返回错误: boom"})", false},
  };
  for (const auto& c : cases) {
    const agent::ToolOutput out = call(c.result);
    EXPECT_EQ(out.value.dump(), c.output) << c.result.dump();
    EXPECT_EQ(out.ok, c.ok) << c.result.dump();
  }
  // A failure of the session has another opening than an error reported by the tool, so the model
  // can tell the two apart.
  const agent::ToolOutput failed = call(std::unexpected(McpError::timeout()));
  EXPECT_EQ(failed.value.dump(), R"({"error":"连接器调用失败: 响应超时"})");
  EXPECT_FALSE(failed.ok);

  // 40000 ASCII bytes: the first 32768 and the note; a character across the cap is left out whole.
  auto text_of = [&](const std::string& text) {
    return call(Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}})
        .value["text"]
        .get<std::string>();
  };
  EXPECT_EQ(text_of(std::string(40000, 'a')), std::string(32768, 'a') + "\n\n[输出超 32KB，已截断]");
  // The note comes on top of the cap, so a cut text can reach 32768 + 30 = 32798 bytes.
  EXPECT_EQ(std::string("\n\n[输出超 32KB，已截断]").size(), 30u);
  // Exactly at the cap nothing is cut and no note is added.
  EXPECT_EQ(text_of(std::string(32768, 'a')), std::string(32768, 'a'));
  // 32767 + 3 = 32770 bytes are over the cap. Cutting at 32768 would keep one byte of the
  // character and leave invalid UTF-8, so the cut moves back to 32767.
  EXPECT_EQ(text_of(std::string(32767, 'a') + three_byte),
            std::string(32767, 'a') + "\n\n[输出超 32KB，已截断]");
  // An error is never cut.
  const std::string long_error(40000, 'e');
  EXPECT_EQ(
      call(Json{{"isError", true}, {"content", Json::array({Json{{"text", long_error}}})}}).value["error"],
      "连接器工具返回错误: " + long_error);
  // The arguments reach the session unchanged.
  call(Json::object(), Json{{"k", 1}});
  // The session is called with the server's own name "t"; the model-facing "mcp_s_t" stays on this
  // side.
  EXPECT_EQ(session->calls.back(), (std::pair<std::string, Json>{"t", Json{{"k", 1}}}));
}

TEST(McpSessionHelpers, ResultTextAndPromptsOrEmpty) {
  EXPECT_EQ(call_result_text(Json::parse(R"({"content":[{"text":"a"},{"type":"image"},{"text":"b"}]})")),
            "a\nb");
  EXPECT_EQ(call_result_text(Json::parse(R"({"isError":true})")), "");
  // Content that is a single object instead of an array is treated as having no text.
  EXPECT_EQ(call_result_text(Json::parse(R"({"content":{"text":"a"}})")), "");
  base::Runtime rt;
  ScriptedSession session;
  EXPECT_TRUE(mcp_test::run(rt, list_prompts_or_empty(session)).empty());
  EXPECT_EQ(request_timeout_for(std::nullopt), std::chrono::seconds(60));
  // Zero is raised to one second, so a configured 0 does not make requests expire at once; an
  // unset value means 60 seconds.
  EXPECT_EQ(request_timeout_for(0), std::chrono::seconds(1));
  EXPECT_EQ(request_timeout_for(30), std::chrono::seconds(30));
}

TEST(McpNotifications, BroadcastKeepsTheLatestSixtyFour) {
  base::Runtime rt;
  auto sender = NotificationSender::make_channel(rt.executor());
  sender.publish(Json{{"n", -1}});  // nobody listens: dropped
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  for (int i = 0; i < 70; ++i) sender.publish(Json{{"n", i}});
  // The slow receiver lost the six oldest.
  auto first = a.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["n"], 6);
  // Of the values 0 to 69 the newest 64 are kept, so 0 to 5 are dropped and counted for this
  // receiver.
  EXPECT_EQ(a.lost(), 6u);
  // Starts at 1 for the value already taken above; 6 to 69 are 64 values.
  int seen = 1;
  while (a.try_next()) ++seen;
  EXPECT_EQ(seen, 64);
  // Each receiver has its own position: draining the first took nothing from this one.
  EXPECT_EQ((*b.try_next())["n"], 6);
  // A new subscriber begins after everything already published and gets no replay.
  auto c = sender.subscribe();
  EXPECT_FALSE(c.try_next());
  { auto gone = std::move(sender); }
  // With the sender destroyed, next() has to finish empty; if it went on waiting, this run would
  // block for good.
  EXPECT_FALSE(mcp_test::run(rt, c.next()));
}

}  // namespace
