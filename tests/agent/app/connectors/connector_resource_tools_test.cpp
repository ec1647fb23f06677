// The hub's resource and prompt tools: their specs as the model reads them, server-everything's
// resources and prompts through them, the texts of unconnected and missing names, listings that go
// on past a failing connector, and the text a read or a rendered template gives the model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_tools.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/connectors/mcp_prompt_tools.hpp"
#include "agent/app/connectors/mcp_resource_tools.hpp"
#include "agent/app/core/http_clients.hpp"
#include "fakes/scripted_mcp_session.hpp"
#include "hub_connect_rig.hpp"

namespace agent::app::hub_test {
namespace {

// The hub and its five tools, called by name.
struct ToolsRig : ConnectRig {
  // Built once per rig from members of the base, which is constructed first, so `hub` and
  // `runtime` exist by the time this initialiser runs.
  std::vector<std::shared_ptr<Tool>> tools =
      make_connector_tools(hub, std::make_shared<AgentHttpClients>(runtime.executor()));

  // Looks a tool up by its spec name and drives its coroutine to the end on the rig's runtime. Two
  // kinds of failure are kept apart: a call that yields no result at all fails the test here,
  // while a tool that answers with an error comes back as a ToolOutput whose `ok` is false, for
  // `ok` and `error` below to judge.
  ToolOutput call(std::string_view name, Json args) {
    for (const auto& tool : tools) {
      if (tool->spec().name != name) continue;
      ToolContext ctx;
      // Moving `args` inside the loop is sound because the matching tool returns from the
      // function, so the move happens at most once.
      auto result = run(tool->call(std::move(args), ctx));
      EXPECT_TRUE(result) << name;
      return result ? *result : ToolOutput{};
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  // The check is non-fatal, so the value is returned even when the tool failed; the dump in the
  // message then shows the tool's error text.
  Json ok(std::string_view name, Json args) {
    ToolOutput out = call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }
  // The counterpart of `ok` for calls that must fail. A failing tool is expected to answer with a
  // JSON object holding "error": without that key the placeholder comes back and the caller's
  // comparison fails, and a value that is no object makes `value` throw.
  std::string error(std::string_view name, Json args) {
    ToolOutput out = call(name, std::move(args));
    EXPECT_FALSE(out.ok) << name << ": " << out.value.dump();
    return out.value.value("error", std::string("<no error>"));
  }

  // A connector whose live session is `session`.
  void attach(const std::string& name, std::shared_ptr<mcp::McpSession> session) {
    // The lambda captures `session` by reference and moves out of it, so it has to run before
    // attach returns. It sets the client and leaves the status alone; the listing test below shows
    // that this is enough for the tools to count the connector as connected, even for a name that
    // was never added.
    hub->update_connector_state(name, [&](ConnectorState& state) { state.client = std::move(session); });
  }
};

TEST(ConnectorResourceTools, BuildsTheFiveToolsInRegistrationOrderWithTheirSpecs) {
  HubRig rig;
  const auto tools = make_connector_tools(rig.hub, nullptr);  // specs only: nothing is sent
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->spec().name);
  // Registration order is part of the expectation. The table below leans on it, pairing its four
  // rows with the tools by index; http_upload is checked by name and place alone.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_resource_list", "mcp_resource_read", "mcp_prompt_list",
                                             "mcp_prompt_get", "http_upload"}));

  // name, description bytes, written-out parameters
  const std::vector<std::tuple<std::string, std::size_t, std::string>> rows = {
      {"mcp_resource_list", 209,
       R"({"type":"object","properties":{"server":{"type":"string","description":"连接器名；缺省列全部已连接连接器"}}})"},
      {"mcp_resource_read", 110,
       R"({"type":"object","properties":{"server":{"type":"string","description":"连接器名"},)"
       R"("uri":{"type":"string","description":"资源 uri（mcp_resource_list 返回的 uri 原样传入）"}},)"
       R"("required":["server","uri"]})"},
      {"mcp_prompt_list", 172,
       R"({"type":"object","properties":{"server":{"type":"string","description":"连接器名；缺省列全部已连接连接器"}}})"},
      {"mcp_prompt_get", 112,
       R"({"type":"object","properties":{"server":{"type":"string","description":"连接器名"},)"
       R"("name":{"type":"string","description":"模板名（mcp_prompt_list 返回的 name）"},)"
       R"("arguments":{"type":"object","description":"模板实参（对象，键值对）"}},"required":["server","name"]})"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [name, description_bytes, parameters] = rows[i];
    const ToolSpec spec = tools[i]->spec();
    EXPECT_EQ(spec.name, name);
    // Sizes are in UTF-8 bytes, where a Chinese character of these texts takes three, so rewording
    // a description means counting its bytes again.
    EXPECT_EQ(spec.description.size(), description_bytes) << name;
    // The schema is compared as dumped text, so the order of its keys counts as well: "type" has
    // to come out before "properties", and "server" before "uri".
    EXPECT_EQ(spec.parameters.dump(), parameters) << name;
    // Asking for the spec twice must give equal results.
    EXPECT_EQ(spec, tools[i]->spec()) << name;
    EXPECT_TRUE(spec.traits.read_only) << name;
    EXPECT_TRUE(spec.traits.open_world) << name;
    EXPECT_FALSE(spec.traits.high_risk) << name;
    // These four tools run without asking the user, which goes with the read-only trait checked
    // above.
    EXPECT_EQ(spec.traits.approval, ApprovalMode::Never) << name;
    EXPECT_FALSE(spec.traits.capability || spec.traits.group || spec.traits.write_mode_param) << name;
    EXPECT_TRUE(spec.traits.path_params.empty()) << name;
  }
}

TEST(ConnectorResourceTools, EverythingAnswersItsResourcesAndPrompts) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  ToolsRig rig;
  // Connects a real server process over stdio. The setup checks are fatal, since what follows
  // needs the live connection.
  ASSERT_TRUE(
      rig.hub->add_user_connector("everything", stdio_entry(node_program(), {everything_script(), "stdio"})));
  rig.run(connect_connector(rig.hub, "everything"));
  ASSERT_EQ(rig.hub->connector_state("everything")->status, ConnectorStatus::Connected);

  const Json listed = rig.ok("mcp_resource_list", Json::object());
  EXPECT_EQ(listed["errors"], Json::array());
  // Without this check an empty listing would satisfy the count comparison that follows.
  ASSERT_GT(listed["count"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(listed["count"].get<std::size_t>(), listed["resources"].size());
  const std::string features = "demo://resource/static/document/features.md";
  // The loop skips other resources, so this flag is what makes the test fail when the expected uri
  // is not listed at all.
  bool found = false;
  for (const Json& resource : listed["resources"]) {
    EXPECT_EQ(resource["server"], "everything");
    if (resource["uri"] != features) continue;
    found = true;
    EXPECT_EQ(resource["name"], "features.md");
    EXPECT_EQ(resource["mime_type"], "text/markdown");
  }
  EXPECT_TRUE(found) << listed.dump();
  // A `server` that is not a string is treated as if it were left out: the number 7 lists the same
  // resources as an empty object does.
  EXPECT_EQ(rig.ok("mcp_resource_list", {{"server", 7}})["count"], listed["count"]);

  Json read = rig.ok("mcp_resource_read", {{"server", "everything"}, {"uri", features}});
  EXPECT_EQ(read["server"], "everything");
  EXPECT_EQ(read["uri"], features);
  EXPECT_EQ(read["mime_type"], "text/markdown");
  EXPECT_FALSE(read["text"].get<std::string>().empty());
  EXPECT_EQ(read["truncated"], false);
  // A blob reaches the model as a note in place of its data. The comparison stops before the size,
  // so the length of the server's blob does not matter here.
  read = rig.ok("mcp_resource_read", {{"server", "everything"}, {"uri", "demo://resource/dynamic/blob/1"}});
  EXPECT_TRUE(read["text"].get<std::string>().starts_with("[二进制资源：mime=text/plain，base64 约 "))
      << read;
  // The error code and message between the two fixed parts come from the server, so the text is
  // checked by its start and its end.
  const std::string unknown =
      rig.error("mcp_resource_read", {{"server", "everything"}, {"uri", "demo://none"}});
  EXPECT_TRUE(unknown.starts_with("mcp_resource_read: 读取失败：连接器返回错误（code ")) << unknown;
  EXPECT_TRUE(unknown.ends_with("（连接器可能未提供该资源）")) << unknown;

  const Json prompts = rig.ok("mcp_prompt_list", Json::object());
  std::vector<std::string> names;
  for (const Json& prompt : prompts["prompts"]) names.push_back(prompt["name"]);
  // The names are searched for one by one, which leaves the server free to offer further prompts
  // in any order.
  EXPECT_NE(std::find(names.begin(), names.end(), "simple-prompt"), names.end()) << prompts;
  EXPECT_NE(std::find(names.begin(), names.end(), "args-prompt"), names.end()) << prompts;
  EXPECT_EQ(prompts["count"].get<std::size_t>(), names.size());
  EXPECT_EQ(
      rig.ok("mcp_prompt_get", {{"server", "everything"},
                                {"name", "args-prompt"},
                                {"arguments", {{"city", "Paris"}, {"state", "TX"}}}}),
      (Json{{"server", "everything"}, {"prompt", "args-prompt"}, {"text", "What's weather in Paris, TX?"}}));
  // The string "x" given as arguments does not make the call fail; the template is rendered as if
  // none had been given.
  EXPECT_EQ(rig.ok("mcp_prompt_get",
                   {{"server", "everything"}, {"name", "simple-prompt"}, {"arguments", "x"}})["text"],
            "This is a simple prompt without arguments.");

  // Names that are not connected.
  EXPECT_EQ(rig.ok("mcp_resource_list", {{"server", "ghost"}}),
            Json::parse(R"({"count":0,"resources":[],"errors":["ghost: 连接器 'ghost' 未连接"]})"));
  EXPECT_EQ(rig.ok("mcp_prompt_list", {{"server", "ghost"}}),
            Json::parse(R"({"count":0,"prompts":[],"errors":["ghost: 连接器 'ghost' 未连接"]})"));
  // For the same unknown name the listings above succeed with a count of 0 and an entry in
  // "errors", whereas reading and getting fail outright and tell the model which connectors it
  // could use instead.
  EXPECT_EQ(rig.error("mcp_resource_read", {{"server", "ghost"}, {"uri", features}}),
            "mcp_resource_read: 连接器 'ghost' 未连接或不存在。已连接：everything");
  EXPECT_EQ(rig.error("mcp_prompt_get", {{"server", "ghost"}, {"name", "simple-prompt"}}),
            "mcp_prompt_get: 连接器 'ghost' 未连接或不存在。已连接：everything");
}

TEST(ConnectorResourceTools, ArgumentsAndNoConnectedConnector) {
  // No connector is added, so the rows show which check comes first. Arguments are looked at
  // before the connection: `{"server":"a"}` is answered with "'uri' is required", although "a" is
  // not connected either. Within the arguments `server` comes before `uri` or `name`. The listings
  // require nothing, so a bare string or a numeric `server` still gets as far as the error about
  // no connectors.
  ToolsRig rig;
  // tool, arguments, error
  const std::vector<std::tuple<std::string, Json, std::string>> rows = {
      {"mcp_resource_list", Json::object(),
       "mcp_resource_list: 当前没有已连接的 MCP 连接器（先在设置页连接）"},
      {"mcp_resource_list", "server", "mcp_resource_list: 当前没有已连接的 MCP 连接器（先在设置页连接）"},
      {"mcp_prompt_list", {{"server", 1}}, "mcp_prompt_list: 当前没有已连接的 MCP 连接器（先在设置页连接）"},
      {"mcp_resource_read", Json::object(), "mcp_resource_read: 'server' is required"},
      {"mcp_resource_read", {{"uri", "u"}}, "mcp_resource_read: 'server' is required"},
      {"mcp_resource_read", {{"server", "a"}}, "mcp_resource_read: 'uri' is required"},
      {"mcp_resource_read", {{"server", "a"}, {"uri", 3}}, "mcp_resource_read: 'uri' is required"},
      {"mcp_resource_read",
       {{"server", "a"}, {"uri", "u"}},
       "mcp_resource_read: 连接器 'a' 未连接或不存在。当前没有已连接的连接器"},
      {"mcp_prompt_get", {{"name", "p"}}, "mcp_prompt_get: 'server' is required"},
      {"mcp_prompt_get", {{"server", "a"}}, "mcp_prompt_get: 'name' is required"},
      {"mcp_prompt_get",
       {{"server", "a"}, {"name", "p"}},
       "mcp_prompt_get: 连接器 'a' 未连接或不存在。当前没有已连接的连接器"},
  };
  for (const auto& [tool, args, error] : rows) EXPECT_EQ(rig.error(tool, args), error) << tool << " " << args;
}

TEST(ConnectorResourceTools, ListingsGoOnPastAFailingConnectorInNameOrder) {
  ToolsRig rig;
  // This session stays attached but answers both listings with a timeout.
  auto slow = std::make_shared<fakes::ScriptedSession>();
  slow->resources = std::unexpected(mcp::McpError::timeout());
  slow->prompts = std::unexpected(mcp::McpError::timeout());
  auto zed = std::make_shared<fakes::ScriptedSession>();
  // The fields are uri, name, description and MIME type, in that order, as the expected JSON below
  // shows.
  zed->resources =
      std::vector<mcp::McpResourceInfo>{{"db://z/1", "one", "", "text/csv"}, {"db://z/2", "two", "d", ""}};
  zed->prompts = std::vector<mcp::McpPromptInfo>{{"review", "评审"}};
  auto alpha = std::make_shared<fakes::ScriptedSession>();
  alpha->resources = std::vector<mcp::McpResourceInfo>{{"file:///a", "", "", ""}};
  alpha->prompts = std::vector<mcp::McpPromptInfo>{{"plan", ""}};
  // Attached in an order that is not alphabetical, so the alpha, zed order of the results cannot
  // simply be the order of attaching.
  rig.attach("zed", zed);
  rig.attach("slow", slow);
  rig.attach("alpha", alpha);

  // The count is of resources, not connectors: one from alpha and two from zed make 3. Empty
  // fields are kept as empty strings, and the timeout of slow becomes an entry in "errors" without
  // holding back zed, which comes after it.
  EXPECT_EQ(rig.ok("mcp_resource_list", Json::object()), Json::parse(R"({"count":3,"resources":[
      {"server":"alpha","uri":"file:///a","name":"","description":"","mime_type":""},
      {"server":"zed","uri":"db://z/1","name":"one","description":"","mime_type":"text/csv"},
      {"server":"zed","uri":"db://z/2","name":"two","description":"d","mime_type":""}],
      "errors":["slow: 响应超时"]})"));
  // Unlike the resource listing, this one passes over the timeout of slow without a word: "errors"
  // stays empty.
  EXPECT_EQ(rig.ok("mcp_prompt_list", Json::object()), Json::parse(R"({"count":2,"prompts":[
      {"server":"alpha","name":"plan","description":""},{"server":"zed","name":"review","description":"评审"}],
      "errors":[]})"));
  // A connector counts as connected by having a session, so slow is named here although its
  // listings time out.
  EXPECT_EQ(rig.error("mcp_resource_read", {{"server", "ghost"}, {"uri", "u"}}),
            "mcp_resource_read: 连接器 'ghost' 未连接或不存在。已连接：alpha、slow、zed");

  // A template's arguments go to the server only as an object; a failure names the server's error.
  zed->prompt_answer = Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"a"}}]})");
  // The string and the array must both reach the session as an empty object, and the object must
  // arrive unchanged; the three recorded calls are checked after the loop.
  for (const Json& given : {Json("x"), Json::array({1}), Json{{"k", "v"}}}) {
    EXPECT_EQ(rig.ok("mcp_prompt_get", {{"server", "zed"}, {"name", "review"}, {"arguments", given}})["text"],
              "a");
  }
  // Fatal, because the lines below index into the recorded calls.
  ASSERT_EQ(zed->prompt_gets.size(), 3u);
  EXPECT_EQ(zed->prompt_gets[0], (std::pair<std::string, Json>{"review", Json::object()}));
  EXPECT_EQ(zed->prompt_gets[1].second, Json::object());
  EXPECT_EQ(zed->prompt_gets[2].second, (Json{{"k", "v"}}));
  slow->prompt_answer = std::unexpected(mcp::McpError::timeout());
  EXPECT_EQ(rig.error("mcp_prompt_get", {{"server", "slow"}, {"name", "p"}}),
            "mcp_prompt_get: 获取失败：响应超时（连接器可能未提供该模板）");
}

TEST(ConnectorResourceTools, ReadTextJoinsTextsNotesBlobsAndCapsAtACharacterBoundary) {
  // Wraps `items` as the "contents" of a read answer. It takes any JSON value, so a row can also
  // pass something that is no array.
  const auto contents = [](Json items) { return Json{{"contents", std::move(items)}}; };
  const Json text_a = {{"uri", "u"}, {"mimeType", "text/plain"}, {"text", "a"}};
  // The note for this blob says 4 bytes, the length of the base64 text itself; decoded, four such
  // characters would make three bytes.
  const Json blob = {{"uri", "u"}, {"mimeType", "image/png"}, {"blob", "QUJD"}};
  const Json text_b = {{"uri", "u"}, {"text", "b"}};
  // Three-byte characters that cross the cap in the middle of one.
  std::string wide;
  // 68267 characters of three bytes make 204801 bytes. The expected text drops `kResourceTextCap %
  // 3` bytes from the cap to end on a whole character: a cap of 10, for instance, would keep 10 -
  // 1 = 9 bytes, three characters.
  for (int i = 0; i < 68267; ++i) wide += "字";
  // Exactly as long as the cap, to pin down that a text is truncated only beyond it.
  const std::string exact(kResourceTextCap, 'y');

  struct Row {
    Json answer;
    std::string mime_type;
    std::string text;
    bool truncated;
  };
  // A text is put on a new line when something stands before it, while a blob's note follows
  // directly: "a", the note, a newline, "b". An empty first text adds no newline. Items without
  // text or blob, or that are no objects, are skipped, and a blob that is not a string counts as 0
  // bytes. The separator counts towards the cap: after cap - 1 bytes the newline takes the last
  // one and "b" is dropped, with `truncated` set.
  const std::vector<Row> rows = {
      {contents({text_a, blob, text_b}), "text/plain",
       "a[二进制资源：mime=image/png，base64 约 4 字节，未解码]\nb", false},
      {contents({{{"text", ""}}, text_b}), "", "b", false},
      {contents({{{"blob", 5}}, {{"other", 1}}, "x"}), "",
       "[二进制资源：mime=未知，base64 约 0 字节，未解码]", false},
      {Json::object(), "", "", false},
      {contents("not an array"), "", "", false},
      {contents({{{"text", wide}}}), "", std::string(wide, 0, kResourceTextCap - kResourceTextCap % 3), true},
      {contents({{{"text", exact}}}), "", exact, false},
      {contents({{{"text", exact}}, text_b}), "", exact, true},
      {contents({{{"text", std::string(kResourceTextCap - 1, 'y')}}, text_b}), "",
       std::string(kResourceTextCap - 1, 'y') + "\n", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ResourceText got = resource_read_text(rows[i].answer);
    EXPECT_EQ(got.mime_type, rows[i].mime_type) << i;
    EXPECT_EQ(got.text.size(), rows[i].text.size()) << i;
    // A plain truth check keeps gtest from printing two texts as long as the cap when they differ;
    // the size check before it gives the useful hint.
    EXPECT_TRUE(got.text == rows[i].text) << i;
    EXPECT_EQ(got.truncated, rows[i].truncated) << i;
  }

  // Texts are joined by newlines without their roles. The image and the message without content
  // leave neither a note nor an empty line.
  EXPECT_EQ(prompt_messages_text(Json::parse(R"({"messages":[
      {"role":"user","content":{"type":"text","text":"one"}},
      {"role":"assistant","content":{"type":"image","data":"AA=="}},
      {"role":"user"},
      {"role":"user","content":{"type":"text","text":"two"}}]})")),
            "one\ntwo");
  // "messages" that is no array gives an empty text instead of an error.
  EXPECT_EQ(prompt_messages_text(Json{{"messages", "x"}}), "");
}

}  // namespace
}  // namespace agent::app::hub_test
