// The request a turn sends to the model, as the fake chat server receives it from the application
// the host builds, driven through the protocol entry: a fixed session's requests are byte for byte
// the recorded ones, and a request made after a change of live state (a connector's tool list, a
// skill on disk, the workspace, a sub-agent profile) carries the change, and each descriptor the
// tool registry kept from a tool's filing is still the one the tool answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/core/tool_registry.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_turn_request_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using dispatch_rig::DispatchRig;

// HOME named for the rig's lifetime: the skills of the user's own home stay out of the prompt.
class HomeFor {
 public:
  explicit HomeFor(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;
  ~HomeFor() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

Json data_of(DispatchRig& rig, const Json& request) {
  const Json reply = DispatchRig::parse(rig.request(request.dump()));
  EXPECT_EQ(reply["ok"], true) << request.dump() << " → " << reply;
  return reply["data"];
}

// The bodies of the turn requests (those that offer tools) the server received after `from`.
std::vector<std::string> turn_bodies(const fakes::FakeChatServer& chat, std::size_t from = 0) {
  std::vector<std::string> bodies;
  const auto requests = chat.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const Json body = Json::parse(requests[i].body, nullptr, false);
    if (body.is_object() && body.contains("tools")) bodies.push_back(requests[i].body);
  }
  return bodies;
}

// The one turn request of a send of `text` into `session`.
Json send_and_take_request(DispatchRig& rig, const std::string& session, const std::string& text) {
  const std::size_t before = rig.chat->requests().size();
  data_of(rig, {{"cmd", "send"}, {"session_id", session}, {"text", text}});
  const std::vector<std::string> bodies = turn_bodies(*rig.chat, before);
  EXPECT_EQ(bodies.size(), 1u) << text;
  return bodies.empty() ? Json() : Json::parse(bodies.front());
}

std::set<std::string> tool_names(const Json& body) {
  std::set<std::string> names;
  for (const Json& tool : body.value("tools", Json::array()))
    names.insert(tool["function"].value("name", ""));
  return names;
}

const Json* tool_named(const Json& body, std::string_view name) {
  if (!body.contains("tools")) return nullptr;
  for (const Json& tool : body.at("tools"))
    if (tool["function"].value("name", "") == name) return &tool;
  return nullptr;
}

std::string system_text(const Json& body) {
  for (const Json& message : body.value("messages", Json::array()))
    if (message.value("role", "") == "system") return message.value("content", "");
  return {};
}

// A body with what differs from run to run written as placeholders: the rig's folder and the
// prompt's date line.
std::string normalised(std::string body, const fs::path& root) {
  const std::string folder = root.string();
  for (std::size_t at = body.find(folder); at != std::string::npos; at = body.find(folder, at))
    body.replace(at, folder.size(), "{root}");
  static const std::regex date("今天是 [0-9]{4}年[0-9]{2}月[0-9]{2}日 星期(一|二|三|四|五|六|日)。");
  return std::regex_replace(body, date, "今天是 {date}。");
}

// The recorded text; with TV_UPDATE_GOLDEN set, `actual` is recorded first.
std::string golden(const std::string& actual) {
  const char* source = std::getenv("TV_SOURCE_DIR");
  if (source == nullptr) {
    ADD_FAILURE() << "TV_SOURCE_DIR is not set";
    return {};
  }
  const fs::path path = fs::path(source) / "tests/agent/app/protocol/first_send_request.golden.txt";
  if (std::getenv("TV_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FirstSendRequest, AFixedSessionsRequestsAreTheRecordedOnes) {
  test_support::TempDir home;
  HomeFor home_for(home.path());
  DispatchRig rig;
  rig.chat->script({"你好，我在。"});
  data_of(rig, {{"cmd", "send"}, {"session_id", "fixed"}, {"text", "你好"}});
  data_of(rig, {{"cmd", "send"}, {"session_id", "fixed"}, {"text", "再说一遍"}});
  const std::vector<std::string> bodies = turn_bodies(*rig.chat);
  ASSERT_EQ(bodies.size(), 2u);
  std::string recorded;
  for (const std::string& body : bodies) recorded += normalised(body, rig.dir.path()) + "\n";
  EXPECT_EQ(recorded, golden(recorded));
}

TEST(LiveStateRequest, AConnectorsChangedToolListIsOfferedInTheNextSend) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
  const Json config = {{"type", "stdio"},
                       {"command", hub_test::node_program()},
                       {"args", {hub_test::sdk_fixture_script(), "grow"}},
                       {"approval", "never"}};
  data_of(rig, {{"cmd", "add_mcp_server"}, {"name", "g"}, {"config", config}});
  const auto tools_count = [&](std::size_t count) {
    return DispatchRig::until([&] {
      const auto state = rig.app->hub->connector_state("g");
      return state && state->tools_count == count;
    });
  };
  ASSERT_TRUE(tools_count(3));
  // The model calls the tool that makes the server list one tool more.
  rig.chat->answer(fakes::whole_tool_call("call-1", "mcp_g_grow", "{}"));
  rig.chat->script({"长好了"});
  const std::size_t before = rig.chat->requests().size();
  data_of(rig, {{"cmd", "send"}, {"session_id", "s1"}, {"text", "长一个工具"}});
  const std::vector<std::string> bodies = turn_bodies(*rig.chat, before);
  ASSERT_EQ(bodies.size(), 2u);
  const std::set<std::string> first = tool_names(Json::parse(bodies[0]));
  EXPECT_TRUE(first.contains("mcp_g_grow"));
  EXPECT_FALSE(first.contains("mcp_g_more3"));
  ASSERT_TRUE(tools_count(4));
  EXPECT_TRUE(tool_names(send_and_take_request(rig, "s1", "再看看")).contains("mcp_g_more3"));

  // The connector removed: its tools leave the next send's request.
  data_of(rig, {{"cmd", "remove_mcp_server"}, {"name", "g"}});
  const std::set<std::string> after = tool_names(send_and_take_request(rig, "s2", "还在吗"));
  for (const char* name : {"mcp_g_alpha", "mcp_g_beta", "mcp_g_grow", "mcp_g_more3"})
    EXPECT_FALSE(after.contains(name)) << name;
  EXPECT_TRUE(after.contains("fs_read"));
}

// A connector listing tools whose input schemas are no object schema has each offered to the model
// with an object schema: the empty one for a list, an array schema or a list of types, its own with
// the type put in for an object schema that leaves it out, and a plain object schema as it is.
TEST(LiveStateRequest, AConnectorsToolsOfOddInputSchemasAreOfferedWithObjectSchemas) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
  const Json config = {{"type", "stdio"},
                       {"command", hub_test::node_program()},
                       {"args", {hub_test::sdk_fixture_script(), "schemas"}},
                       {"approval", "never"}};
  data_of(rig, {{"cmd", "add_mcp_server"}, {"name", "k"}, {"config", config}});
  ASSERT_TRUE(DispatchRig::until([&] {
    const auto state = rig.app->hub->connector_state("k");
    return state && state->tools_count == 5;
  }));
  const Json body = send_and_take_request(rig, "s1", "看看工具");
  const Json empty = {{"type", "object"}};
  const std::pair<const char*, Json> cases[] = {
      {"mcp_k_listed", empty},
      {"mcp_k_array", empty},
      {"mcp_k_either", empty},
      {"mcp_k_untyped",
       {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}}},
      {"mcp_k_plain", {{"type", "object"}, {"properties", {{"n", {{"type", "number"}}}}}}},
  };
  for (const auto& [name, parameters] : cases) {
    SCOPED_TRACE(name);
    const Json* tool = tool_named(body, name);
    ASSERT_NE(tool, nullptr) << body.dump();
    // Compared whatever the order of the members.
    EXPECT_EQ(nlohmann::json::parse((*tool)["function"]["parameters"].dump()),
              nlohmann::json::parse(parameters.dump()));
  }
}

TEST(LiveStateRequest, AnHttpConnectorAddedBetweenSendsIsOfferedInTheNextSend) {
  DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  EXPECT_FALSE(tool_names(send_and_take_request(rig, "s1", "第一句")).contains("mcp_docs_echo"));
  data_of(rig, {{"cmd", "add_mcp_server"},
                {"name", "docs"},
                {"config", {{"type", "http"}, {"url", server.url()}, {"approval", "never"}}}});
  ASSERT_TRUE(DispatchRig::until([&] {
    const auto state = rig.app->hub->connector_state("docs");
    return state && state->tool_names == std::vector<std::string>{"mcp_docs_echo"};
  }));
  EXPECT_TRUE(tool_names(send_and_take_request(rig, "s1", "第二句")).contains("mcp_docs_echo"));
}

TEST(LiveStateRequest, ASkillWrittenToDiskIsInTheNextPromptAndAnEditedOneChangesIt) {
  test_support::TempDir home;
  HomeFor home_for(home.path());
  DispatchRig rig;
  const fs::path skill = rig.root() / "data/skills/tv-fresh/SKILL.md";
  EXPECT_EQ(system_text(send_and_take_request(rig, "s1", "第一句")).find("tv-fresh"), std::string::npos);
  test_support::write_file(skill, "---\nname: tv-fresh\ndescription: 新装的技能\n---\n正文");
  EXPECT_NE(system_text(send_and_take_request(rig, "s1", "第二句")).find("tv-fresh：新装的技能"),
            std::string::npos);
  test_support::write_file(skill, "---\nname: tv-fresh\ndescription: 改过的描述\n---\n正文");
  const std::string edited = system_text(send_and_take_request(rig, "s1", "第三句"));
  EXPECT_NE(edited.find("tv-fresh：改过的描述"), std::string::npos);
  EXPECT_EQ(edited.find("新装的技能"), std::string::npos);
  data_of(rig, {{"cmd", "set_skill_enabled"}, {"source", "user"}, {"name", "tv-fresh"}, {"enabled", false}});
  EXPECT_EQ(system_text(send_and_take_request(rig, "s1", "第四句")).find("tv-fresh"), std::string::npos);
}

TEST(LiveStateRequest, ASessionOfAnotherWorkspaceIsToldItsWorkspaceAndRules) {
  DispatchRig rig;
  const std::string first = system_text(send_and_take_request(rig, "in-default", "第一句"));
  EXPECT_NE(first.find("当前工作空间："), std::string::npos) << first;
  const fs::path other = rig.dir.path() / "other-ws";
  fs::create_directories(other);
  test_support::write_file(other / "AGENTS.md", "先读 README 再动手");
  const Json listing =
      data_of(rig, {{"cmd", "add_local_workspace"}, {"path", other.string()}, {"name", "另一个"}});
  std::string id;
  for (const Json& entry : listing.value("workspaces", Json::array()))
    if (entry.value("path", "") == other.string()) id = entry.value("id", "");
  ASSERT_FALSE(id.empty()) << listing.dump();

  data_of(rig, {{"cmd", "select_workspace"}, {"id", id}});
  data_of(rig, {{"cmd", "create_session"}, {"id", "in-other"}});
  const std::string second = system_text(send_and_take_request(rig, "in-other", "第二句"));
  EXPECT_NE(second.find("当前工作空间：另一个"), std::string::npos) << second;
  EXPECT_NE(second.find("先读 README 再动手"), std::string::npos);
  EXPECT_EQ(second.find(first.substr(first.find("当前工作空间："), 40)), std::string::npos);
  // The rules file edited: the next send reads it again; the first session keeps its own workspace.
  test_support::write_file(other / "AGENTS.md", "改过的规则");
  const std::string third = system_text(send_and_take_request(rig, "in-other", "第三句"));
  EXPECT_NE(third.find("改过的规则"), std::string::npos);
  EXPECT_EQ(third.find("先读 README 再动手"), std::string::npos);
  EXPECT_EQ(system_text(send_and_take_request(rig, "in-default", "第四句")).find("改过的规则"),
            std::string::npos);
}

// The tools whose listed descriptor differs from the one the tool answers now.
std::vector<std::string> stale_descriptors(const ToolRegistry& tools) {
  std::vector<std::string> stale;
  for (const ToolSpec& listed : tools.list_tool_specs()) {
    const std::shared_ptr<Tool> tool = tools.get_tool(listed.name);
    if (!tool || tool->spec_for(TurnScope{}) != listed) stale.push_back(listed.name);
  }
  return stale;
}

TEST(LiveStateRequest, EveryKeptDescriptorIsTheOneItsToolAnswersAfterTheLiveStateChanged) {
  test_support::TempDir home;
  HomeFor home_for(home.path());
  DispatchRig rig;
  ASSERT_NE(tool_named(send_and_take_request(rig, "s1", "第一句"), "fs_read"), nullptr);
  EXPECT_EQ(stale_descriptors(rig.app->tools), std::vector<std::string>{});

  // What the application's tools could read: skills on disk, sub-agent and expert profiles, the
  // workspace.
  test_support::write_file(rig.root() / "data/skills/tv-kept/SKILL.md",
                           "---\nname: tv-kept\ndescription: 新装的技能\n---\n正文");
  data_of(rig, {{"cmd", "save_agent"},
                {"spec", {{"name", "tv_kept"}, {"title", "审阅员"}, {"description", "审阅改动"}}}});
  data_of(rig, {{"cmd", "save_expert"},
                {"profile", {{"id", "tv-analyst"}, {"name", "分析师"}, {"prompt", "你是分析师"}}}});
  const fs::path other = rig.dir.path() / "other-ws";
  fs::create_directories(other);
  const Json listing =
      data_of(rig, {{"cmd", "add_local_workspace"}, {"path", other.string()}, {"name", "另一个"}});
  for (const Json& entry : listing.value("workspaces", Json::array()))
    if (entry.value("path", "") == other.string())
      data_of(rig, {{"cmd", "select_workspace"}, {"id", entry.value("id", "")}});
  data_of(rig, {{"cmd", "create_session"}, {"id", "s2"}});

  ASSERT_NE(tool_named(send_and_take_request(rig, "s2", "第二句"), "task"), nullptr);
  EXPECT_EQ(stale_descriptors(rig.app->tools), std::vector<std::string>{});
}

TEST(LiveStateRequest, ASavedSubAgentProfileIsListedByTheTaskToolOfTheNextSend) {
  DispatchRig rig;
  const Json before = send_and_take_request(rig, "s1", "第一句");
  ASSERT_NE(tool_named(before, "task"), nullptr);
  EXPECT_EQ(tool_named(before, "task")->dump().find("tv_reviewer"), std::string::npos);
  data_of(rig, {{"cmd", "save_agent"},
                {"spec", {{"name", "tv_reviewer"}, {"title", "审阅员"}, {"description", "审阅改动"}}}});
  const Json after = send_and_take_request(rig, "s1", "第二句");
  ASSERT_NE(tool_named(after, "task"), nullptr);
  const Json& task = (*tool_named(after, "task"))["function"];
  EXPECT_NE(task["description"].get<std::string>().find("tv_reviewer"), std::string::npos);
  const Json& types = task["parameters"]["properties"]["subagent_type"]["enum"];
  EXPECT_NE(std::find(types.begin(), types.end(), Json("tv_reviewer")), types.end()) << types;
  data_of(rig, {{"cmd", "delete_agent"}, {"name", "tv_reviewer"}});
  EXPECT_EQ(tool_named(send_and_take_request(rig, "s1", "第三句"), "task")->dump().find("tv_reviewer"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::app::dispatch_turn_request_test
