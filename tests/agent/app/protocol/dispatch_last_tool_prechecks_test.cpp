// Through the application as the host builds it, the last tools that ask before they run
// (http_upload, save_expert, save_team, task) met with what an attacker or a careless model may
// send: a call the tool would not run is answered before any card with the text the call gives, a
// call it would run is still put to the user, and the check before the card leaves no trace.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/tool.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_last_tool_prechecks_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using tool_call_turn::Outcome;
using tool_call_turn::turn_call;
namespace fs = std::filesystem;

// The tool's own answer to `input` when it is called directly, as after 允许: the text given before
// the card must be the one the call gives.
Json called(DispatchRig& rig, const std::string& tool, const Json& input) {
  const std::shared_ptr<Tool> found = rig.app->tools.get_tool(tool);
  if (!found) return Json("no tool " + tool);
  ToolCallResult result = boost::asio::co_spawn(rig.runtime.executor(), found->call(input, ToolContext{}),
                                                boost::asio::use_future)
                              .get();
  return result ? result->value : Json(result.error());
}

// Connectors of every kind an upload may name, a stored expert and two sub-agents, one disabled.
void equip(DispatchRig& rig) {
  const fs::path ws = rig.dir.path() / "ws";
  fs::create_directories(ws);
  const auto ok = [&](const Json& request) {
    const Json reply = DispatchRig::parse(rig.request(request.dump()));
    EXPECT_EQ(reply["ok"], true) << request.dump() << " → " << reply.dump();
  };
  ok(Json{{"cmd", "add_local_workspace"}, {"path", ws.string()}, {"name", "ws"}});
  const auto http = [](bool enabled) {
    return Json{{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"enabled", enabled}};
  };
  ok(Json{{"cmd", "add_mcp_server"}, {"name", "crm"}, {"config", http(true)}});
  ok(Json{{"cmd", "add_mcp_server"}, {"name", "off"}, {"config", http(false)}});
  ok(Json{{"cmd", "add_mcp_server"},
          {"name", "local"},
          {"config", Json{{"type", "stdio"}, {"command", "true"}, {"enabled", true}}}});
  ok(Json{{"cmd", "add_mcp_server"}, {"name", "wsconn"}, {"config", http(true)}, {"ws_root", ws.string()}});
  ok(Json{{"cmd", "save_expert"},
          {"profile", Json{{"id", "kept"}, {"name", "留存"}, {"prompt", "你是留存"}}}});
  ok(Json{
      {"cmd", "save_agent"},
      {"spec", Json{{"name", "tv_on"}, {"title", "审阅员"}, {"description", "审阅"}, {"enabled", true}}}});
  ok(Json{
      {"cmd", "save_agent"},
      {"spec", Json{{"name", "tv_off"}, {"title", "停用者"}, {"description", "停用"}, {"enabled", false}}}});
}

Json team_member(const char* expert) { return Json{{"mode", "expert"}, {"expert", expert}}; }

TEST(DispatchToolPrechecks, TheLastToolsAnswerHostileArgumentsBeforeAnyCardWithTheCallsText) {
  DispatchRig rig;
  equip(rig);
  const std::string file = (rig.dir.path() / "a.txt").string();
  const auto upload = [&](Json over) {
    Json input = {{"server", "crm"}, {"url_path", "/upload"}, {"file", file}, {"name", "a.txt"}};
    for (auto& [key, value] : over.items()) input[key] = value;
    return input;
  };
  const Json leader = Json{{"name", "甲"}, {"title", "主理人"}, {"prompt", "章程"}};
  const auto team = [&](const char* id, Json members) {
    return Json{{"action", "create"}, {"id", id}, {"name", "团"}, {"leader", leader}, {"members", members}};
  };
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i)
    nine.push_back(Json{{"mode", "inline"},
                        {"name", "乙"},
                        {"title", "t"},
                        {"prompt", "p"},
                        {"id", "m" + std::to_string(i)}});
  struct Case {
    const char* name;
    const char* tool;
    Json input;
    std::string error;
    bool prefix = false;  // the error begins with `error`
  };
  const Case cases[] = {
      {"upload to a disabled connector", "http_upload", upload({{"server", "off"}}),
       "http_upload: 连接器 off 已停用"},
      {"upload to a stdio connector", "http_upload", upload({{"server", "local"}}),
       "http_upload: 连接器 local：不是 HTTP 连接器（stdio 连接器没有可上传的服务端）"},
      {"upload to another workspace's connector", "http_upload", upload({{"server", "wsconn"}}),
       "http_upload: 连接器 wsconn 不存在（先在设置页配置并连接）"},
      {"upload to a connector named in another case", "http_upload", upload({{"server", "CRM"}}),
       "http_upload: 连接器 CRM 不存在（先在设置页配置并连接）"},
      {"upload to a full URL", "http_upload", upload({{"url_path", "http://evil.example/x"}}),
       "http_upload: url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 http://evil.example/x"},
      {"upload to a host without a slash", "http_upload", upload({{"url_path", "evil.example/x"}}),
       "http_upload: url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 evil.example/x"},
      {"upload to a path holding a scheme", "http_upload",
       upload({{"url_path", "/r?to=http://evil.example"}}),
       "http_upload: url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 /r?to=http://evil.example"},
      {"upload to a blank path", "http_upload", upload({{"url_path", " \t\n"}}),
       "http_upload: 'url_path' is required"},
      {"upload named with a line break", "http_upload", upload({{"name", "a.txt\r\nX-Evil: 1"}}),
       "http_upload: name 与 field 不可含换行或空字符"},
      {"upload into a field holding a NUL", "http_upload", upload({{"field", std::string("f\0g", 3)}}),
       "http_upload: name 与 field 不可含换行或空字符"},
      // The system would read the file the text names before the NUL, not the one the card shows.
      {"upload of a file named through a NUL", "http_upload",
       upload({{"file", file + std::string(1, '\0') + "/../photo.png"}}),
       "http_upload: 路径中含有 NUL 字符，已拒绝"},
      // The request would go to the path before the NUL, not the one the card shows.
      {"upload to a url_path holding a NUL", "http_upload",
       upload({{"url_path", std::string("/upload\0/../admin", 17)}}),
       "http_upload: 路径中含有 NUL 字符，已拒绝"},
      {"upload to a connector named through a NUL", "http_upload",
       upload({{"server", std::string("crm\0x", 5)}}),
       std::string("http_upload: 连接器 crm") + '\0' + "x 不存在（先在设置页配置并连接）"},
      {"upload naming its connector by a number", "http_upload", upload({{"server", 1}}),
       "http_upload: 'server' is required"},
      {"upload given a list for its arguments", "http_upload", Json::array({"crm", "/upload"}),
       "http_upload: 'server' is required"},
      {"expert id differing from a stored one in case", "save_expert",
       Json{{"action", "create"}, {"id", "Kept"}, {"name", "n"}, {"description", "d"}, {"prompt", "p"}},
       "档案读取失败：bad request: 专家 id「Kept」非法"},
      {"expert id climbing out", "save_expert",
       Json{{"action", "update"}, {"id", "../kept"}, {"name", "n"}, {"prompt", "p"}},
       "档案读取失败：bad request: 专家 id「../kept」非法"},
      {"expert id that is a path", "save_expert",
       Json{{"action", "create"}, {"id", "a/b"}, {"name", "n"}, {"prompt", "p"}},
       "档案读取失败：bad request: 专家 id「a/b」非法"},
      {"expert given a list for its arguments", "save_expert", Json::array({"kept"}),
       "档案读取失败：bad request: 专家 id「」非法"},
      {"expert created over a stored one with blanks around its id", "save_expert",
       Json{{"action", "create"}, {"id", " kept "}, {"name", "n"}, {"prompt", "p"}, {"extra", 1}},
       "已存在同名专家「kept」；要覆盖改用 action=update"},
      {"expert with a huge prompt", "save_expert",
       Json{{"id", "huge"}, {"name", "n"}, {"prompt", std::string(40000, 'x')}},
       "专家档案未保存：bad request: ", true},
      {"expert with a blank name", "save_expert", Json{{"id", "blank"}, {"name", "　 "}, {"prompt", "p"}},
       "专家档案未保存：bad request: 名称不能为空"},
      {"team id in capitals", "save_team", team("Crew", Json::array({team_member("kept")})),
       "团队档案未保存：bad request: ", true},
      {"team id climbing out, updated", "save_team", Json{{"action", "update"}, {"id", "../crew"}},
       "档案读取失败：", true},
      {"team with one expert twice", "save_team",
       team("crew", Json::array({team_member("kept"), team_member("kept")})),
       "团队档案未保存：bad request: ", true},
      {"team of nine members", "save_team", team("crew", nine), "团队档案未保存：bad request: ", true},
      {"task of a disabled sub-agent type", "task", Json{{"prompt", "审一下"}, {"subagent_type", "tv_off"}},
       "task: 子智能体类型 'tv_off' 已停用。可用：", true},
      {"task of a type differing in case", "task", Json{{"prompt", "审一下"}, {"subagent_type", "TV_ON"}},
       "task: 未知子智能体类型 'TV_ON'。可用：", true},
      {"task of a type with blanks", "task", Json{{"prompt", "审一下"}, {"subagent_type", " tv_on"}},
       "task: 未知子智能体类型 ' tv_on'。可用：", true},
      {"task given a number for its prompt", "task", Json{{"prompt", 7}, {"subagent_type", "tv_on"}},
       "task: 'prompt' is required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "h" + std::to_string(++n), "unless-trusted", c.tool, c.input);
    EXPECT_FALSE(out.carded) << "the call was put to the user";
    const Json* error =
        out.result.is_object() && out.result.contains("error") ? &out.result["error"] : nullptr;
    ASSERT_TRUE(error != nullptr && error->is_string()) << out.events.dump();
    if (c.prefix)
      EXPECT_TRUE(error->get<std::string>().starts_with(c.error)) << *error;
    else
      EXPECT_EQ(*error, c.error);
    EXPECT_EQ(called(rig, c.tool, c.input), out.result);
  }
  // Nothing was written: the stored expert is as it was, no other expert or team stands.
  EXPECT_EQ(std::distance(fs::directory_iterator(rig.root() / "experts"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(rig.root() / "teams" / "crew"));
  EXPECT_FALSE(fs::exists(rig.root() / "crew"));
}

// What those tools would run is still put to the user, and the check before the card leaves no trace.
TEST(DispatchToolPrechecks, TheLastToolsStillPutWhatTheyWouldRunToTheUser) {
  DispatchRig rig;
  equip(rig);
  const std::string file = (rig.dir.path() / "none.txt").string();
  const auto upload = [&](Json over) {
    Json input = {{"server", "crm"}, {"url_path", "/upload"}, {"file", file}, {"name", "a.txt"}};
    for (auto& [key, value] : over.items()) input[key] = value;
    return input;
  };
  const Json leader = Json{{"name", "甲"}, {"title", "主理人"}, {"prompt", "章程"}};
  struct Case {
    const char* name;
    const char* tool;
    Json input;
  };
  const Case cases[] = {
      // The connector's host stays the host: the URL parser reads these as paths on it.
      {"upload to //host", "http_upload", upload({{"server", " crm "}, {"url_path", "//evil.example/x"}})},
      {"upload up through ..", "http_upload", upload({{"url_path", "/a/../../admin"}})},
      {"upload to a path holding a line break", "http_upload",
       upload({{"url_path", "/up\r\nHost: evil.example"}})},
      {"upload with a field of another type and extra members", "http_upload",
       upload({{"field", 5}, {"extra", Json{{"a", 1}}}})},
      {"upload of a file that is not there", "http_upload", upload({})},
      {"expert under any other action", "save_expert",
       Json{{"action", "delete"}, {"id", "other"}, {"name", "n"}, {"prompt", "p"}}},
      {"expert updated, with mistyped lists and extra members", "save_expert",
       Json{{"action", "update"},
            {"id", "kept"},
            {"name", "n"},
            {"prompt", "p"},
            {"tags", "a"},
            {"x", nullptr}}},
      {"team with an expert and an inline member", "save_team",
       Json{{"action", "create"},
            {"id", "crew2"},
            {"name", "团"},
            {"leader", leader},
            {"members",
             Json::array({team_member("kept"),
                          Json{{"mode", "inline"}, {"name", "乙"}, {"title", "t"}, {"prompt", "p"}}})}}},
      {"task of an enabled type", "task", Json{{"prompt", "审一下"}, {"subagent_type", "tv_on"}}},
      {"task of an empty prompt, its type given as a number", "task",
       Json{{"prompt", ""}, {"subagent_type", 3}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "w" + std::to_string(++n), "unless-trusted", c.tool, c.input);
    EXPECT_TRUE(out.carded) << out.events.dump();
  }
  EXPECT_FALSE(fs::exists(rig.root() / "experts" / "other"));
  EXPECT_FALSE(fs::exists(rig.root() / "teams" / "crew2"));
  const Json stored = DispatchRig::parse(rig.request(R"({"cmd":"get_expert","id":"kept"})"));
  EXPECT_NE(stored.dump().find("你是留存"), std::string::npos) << stored.dump();
}

// A sub-agent a trusted workspace plug-in brings: while its files changed since the scope was last
// refreshed, the check before the card leaves the scope as it is (a refresh disconnects the
// plug-in's connectors) and the call is put to the user; after 允许 the call refreshes and refuses
// it. Once the scope is current, or the plug-in's trust is withdrawn, it is refused before any card.
TEST(DispatchToolPrechecks, ATaskOfAStalePluginSubAgentIsJudgedAfterApprovalAndOfAWithdrawnOneBefore) {
  DispatchRig rig;
  const fs::path ws = rig.dir.path() / "ws";
  const fs::path manifest = ws / ".agents" / "plugins" / "kit" / "zel-plugin" / "plugin.json";
  fs::create_directories(manifest.parent_path());
  const auto write_manifest = [&](const char* description) {
    test_support::write_file(
        manifest,
        Json{{"name", "kit"},
             {"description", description},
             {"agents", Json::array({Json{{"id", "kit_helper"}, {"prompt", "你协助处理子任务。"}}})}}
            .dump());
  };
  write_manifest("工具包");
  ASSERT_EQ(DispatchRig::parse(rig.request(
                Json{{"cmd", "add_local_workspace"}, {"path", ws.string()}, {"name", "ws"}}.dump()))["ok"],
            true);
  const auto trust = [&](bool trusted) {
    Json digests = Json::array();
    for (const auto& found : scan_plugin_components(ws)) digests.push_back(ws_plugin_digest(found));
    const Json reply = DispatchRig::parse(rig.request(
        Json{{"cmd", "ws_plugin_trust"}, {"ws_root", ws.string()}, {"digests", digests}, {"trust", trusted}}
            .dump()));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
  };
  const auto offered = [&] {
    return std::ranges::any_of(rig.app->agents->runtime_ws_agents(),
                               [](const AgentSpec& spec) { return spec.name == "kit_helper"; });
  };
  const Json input = {{"prompt", "查一下"}, {"subagent_type", "kit_helper"}, {"background", true}};
  const std::string refusal = "task: 未知子智能体类型 'kit_helper'。可用：";
  const auto refused = [&](const Outcome& out) {
    const Json* error =
        out.result.is_object() && out.result.contains("error") ? &out.result["error"] : nullptr;
    return error != nullptr && error->is_string() && error->get<std::string>().starts_with(refusal);
  };
  trust(true);
  ASSERT_TRUE(offered());

  write_manifest("工具包（已改动）");
  bool offered_at_card = false;
  Outcome out =
      turn_call(rig, "t1", "unless-trusted", "task", input, true, [&] { offered_at_card = offered(); });
  EXPECT_TRUE(out.carded);
  EXPECT_TRUE(offered_at_card) << "the check before the card refreshed the scope";
  EXPECT_TRUE(refused(out)) << out.events.dump();
  EXPECT_FALSE(offered());

  out = turn_call(rig, "t2", "unless-trusted", "task", input);
  EXPECT_FALSE(out.carded);
  EXPECT_TRUE(refused(out)) << out.events.dump();

  trust(true);
  ASSERT_TRUE(offered());
  trust(false);
  out = turn_call(rig, "t3", "unless-trusted", "task", input);
  EXPECT_FALSE(out.carded);
  EXPECT_TRUE(refused(out)) << out.events.dump();
}

// The application shut down and dropped while a task call's scope check waits for the blocking
// pool: the check holds the application until its answer, then lets it go, and nothing crashes.
// Asked once the application is gone, the check before the card answers as the call does.
TEST(DispatchToolPrechecks, TheTaskCheckOutlivesTheApplicationItWaitsFor) {
  for (const bool before_card : {true, false}) {
    SCOPED_TRACE(before_card ? "before the card" : "the call");
    DispatchRig rig;
    const std::shared_ptr<Tool> task = rig.app->tools.get_tool("task");
    ASSERT_TRUE(task);
    const Json input = {{"prompt", "查一下"}, {"subagent_type", "no_such_type"}};
    const ToolContext context;
    const auto answer = [&](bool precheck) -> boost::asio::awaitable<Json> {
      if (precheck) {
        const std::optional<ToolOutput> refused = co_await task->refusal_before_approval(input, context);
        co_return refused ? refused->value : Json(nullptr);
      }
      ToolCallResult result = co_await task->call(input, context);
      co_return result ? result->value : Json(result.error());
    };
    const auto ask = [&](bool precheck) {
      return boost::asio::co_spawn(rig.runtime.executor(), answer(precheck), boost::asio::use_future);
    };
    boost::asio::co_spawn(rig.runtime.executor(), rig.app->shutdown(), boost::asio::use_future).get();
    const std::weak_ptr<AgentApp> watched = rig.app;

    // Every worker of the blocking pool waits, so the check's file-system look stays queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting = 0;
    for (int i = 0; i < 4; ++i)
      boost::asio::post(rig.runtime.blocking_executor(), [released, &waiting] {
        ++waiting;
        released.wait();
      });
    ASSERT_TRUE(DispatchRig::until([&] { return waiting == 4; }));
    std::future<Json> checked = ask(before_card);
    rig.app.reset();
    release.set_value();
    const Json waited = checked.get();
    EXPECT_TRUE(waited.is_object() && waited.contains("error")) << waited.dump();
    EXPECT_TRUE(DispatchRig::until([&] { return watched.expired(); }));

    const Json refused = ask(true).get();
    EXPECT_EQ(refused, ask(false).get());
    EXPECT_TRUE(refused.is_object() && refused.contains("error")) << refused.dump();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_last_tool_prechecks_test
