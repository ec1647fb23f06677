// The workspace level of an application built as the agent host builds it, driven through the
// request dispatcher: a registered workspace's experts, teams and plug-in skills reach the listings
// and the registries, its connector's tools reach only its own sessions, a plug-in update carries a
// log-in only to the same address, memory files open through the host's desktop, and the workspace
// file commands look their session and workspace up first.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/memory/memory_store.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/team_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "support/test_files.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using dispatch_rig::DispatchRig;
using test_support::write_file;

// The reply's data; a failed request fails the test.
Json data_of(DispatchRig& rig, const Json& request) {
  const Json reply = DispatchRig::parse(rig.request(request.dump()));
  EXPECT_EQ(reply.value("ok", false), true) << request.dump() << " -> " << reply.dump();
  return reply.value("data", Json());
}

// Registers `dir` (made when missing) as a local workspace; answers its id.
std::string add_workspace(DispatchRig& rig, const fs::path& dir) {
  fs::create_directories(dir);
  const Json listing = data_of(rig, {{"cmd", "add_local_workspace"}, {"path", dir.string()}});
  for (const Json& entry : listing.value("workspaces", Json::array()))
    if (entry.value("path", "") == dir.string()) return entry.value("id", "");
  ADD_FAILURE() << "workspace not listed: " << listing.dump();
  return {};
}

// The digests that a listing of workspace groups shows for the workspace at `dir`.
std::vector<std::string> digests_in(const Json& groups, const fs::path& dir) {
  std::vector<std::string> out;
  for (const Json& group : groups) {
    if (group.value("path", "") != dir.string()) continue;
    for (const Json& row : group.value("rows", Json::array())) out.push_back(row.value("digest", ""));
  }
  return out;
}

std::vector<std::string> names_in(const Json& rows, const char* key = "name") {
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(row.value(key, ""));
  return out;
}

TEST(WiringWorkspaces, AWorkspacesExpertTeamAndPluginSkillReachTheListingsAndTheRegistries) {
  DispatchRig rig;
  const fs::path ws = rig.dir.path() / "wsA";
  add_workspace(rig, ws);
  // A team and a trusted plug-in with a skill kept in the workspace, an expert saved into it with a
  // skill of its own.
  ASSERT_TRUE(
      write_team_bundle(*rig.app->teams, ws, team_rig::team("crew", {team_rig::inline_member("scout")})));
  write_file(ws / ".agents/plugins/kit/zel-plugin/plugin.json", R"({"name":"kit"})");
  write_file(ws / ".agents/plugins/kit/skills/tidy/SKILL.md",
             "---\nname: tidy\ndescription: 整理\n---\n整理文件");
  write_file(ws / ".agents/experts/analyst/skills/brief/SKILL.md",
             "---\nname: brief\ndescription: 简报\n---\n写简报");
  data_of(rig, {{"cmd", "save_expert"},
                {"profile", {{"id", "analyst"}, {"name", "分析师"}, {"prompt", "你是分析师"}}},
                {"ws_root", ws.string()}});
  const auto plugins = digests_in(data_of(rig, {{"cmd", "list_ws_plugins"}})["workspaces"], ws);
  ASSERT_EQ(plugins.size(), 1u);
  data_of(rig, {{"cmd", "ws_plugin_trust"}, {"ws_root", ws.string()}, {"digests", plugins}, {"trust", true}});

  // One object per registered workspace, the workspace's experts in it.
  const Json experts = data_of(rig, {{"cmd", "list_experts"}});
  ASSERT_EQ(experts["workspaces"].size(), 2u) << experts.dump();  // the default workspace and wsA
  EXPECT_EQ(experts["workspaces"][1]["path"], ws.string());
  EXPECT_EQ(names_in(experts["workspaces"][1]["entries"], "id"), std::vector<std::string>{"analyst"});
  EXPECT_EQ(experts["workspaces"][0]["entries"], Json::array());

  // The workspace's team first, marked with its workspace, and its member registered as an agent.
  const Json teams = data_of(rig, {{"cmd", "list_teams"}})["teams"];
  ASSERT_EQ(teams.size(), 1u) << teams.dump();
  EXPECT_EQ(teams[0]["id"], "crew");
  EXPECT_EQ(teams[0]["ws"], canonical_path_string(ws));
  EXPECT_EQ(names_in(teams[0]["roster"], "type"), std::vector<std::string>{"crew__scout"});
  std::vector<std::string> members;
  for (const AgentSpec& spec : rig.app->agents->runtime_team_agents()) members.push_back(spec.name);
  EXPECT_EQ(members, std::vector<std::string>{"crew__scout"});

  // The plug-in's and the expert's skills are the workspace's, and only there.
  const auto skills = [&](const std::string& root) {
    return names_in(data_of(rig, {{"cmd", "list_skill_details"}, {"ws_root", root}})["skills"]);
  };
  const auto in_ws = skills(ws.string());
  EXPECT_TRUE(std::ranges::count(in_ws, "tidy") == 1 && std::ranges::count(in_ws, "brief") == 1)
      << Json(in_ws).dump();
  const fs::path default_ws = experts["workspaces"][0]["path"].get<std::string>();
  const auto elsewhere = skills(default_ws.string());
  EXPECT_TRUE(std::ranges::count(elsewhere, "tidy") == 0 && std::ranges::count(elsewhere, "brief") == 0)
      << Json(elsewhere).dump();

  // A workspace whose folder is gone no longer takes part at the next refresh.
  fs::remove_all(ws);
  data_of(rig, {{"cmd", "ws_plugin_trust"},
                {"ws_root", default_ws.string()},
                {"digests", Json::array()},
                {"trust", true}});
  EXPECT_EQ(data_of(rig, {{"cmd", "list_teams"}})["teams"], Json::array());
  EXPECT_TRUE(rig.app->agents->runtime_team_agents().empty());
}

// The tool names the model was offered in the recorded request that carries `text`.
std::set<std::string> offered_tools(const fakes::FakeChatServer& chat, const std::string& text) {
  std::set<std::string> names;
  for (const auto& request : chat.requests()) {
    if (request.body.find(text) == std::string::npos) continue;
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("tools"))
      for (const Json& tool : body["tools"]) names.insert(tool["function"].value("name", ""));
    return names;
  }
  ADD_FAILURE() << "no model request carries " << text;
  return names;
}

TEST(WiringWorkspaces, AWorkspacesConnectorToolsAreOfferedOnlyToItsOwnSessions) {
  DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  const fs::path a = rig.dir.path() / "wsA";
  const fs::path b = rig.dir.path() / "wsB";
  const std::string a_id = add_workspace(rig, a);
  const std::string b_id = add_workspace(rig, b);
  write_file(a / ".agents/mcp.json", Json{{"docs", {{"type", "http"}, {"url", server.url()}}}}.dump());
  const auto digests = digests_in(data_of(rig, {{"cmd", "list_mcp_servers"}})["workspaces"], a);
  ASSERT_EQ(digests.size(), 1u);
  data_of(rig, {{"cmd", "ws_mcp_trust"}, {"ws_root", a.string()}, {"digests", digests}, {"trust", true}});
  ASSERT_TRUE(DispatchRig::until([&] {
    const auto state = rig.app->hub->connector_state("docs");
    return state && state->tool_names == std::vector<std::string>{"mcp_docs_echo"};
  }));

  // A session in each workspace, and one stored before sessions had a workspace.
  for (const auto& [id, workspace] : {std::pair{"in-a", a_id}, std::pair{"in-b", b_id}}) {
    data_of(rig, {{"cmd", "select_workspace"}, {"id", workspace}});
    data_of(rig, {{"cmd", "create_session"}, {"id", id}});
  }
  SessionMeta old;
  old.id = "no-ws";
  ASSERT_TRUE(rig.app->store->save_meta(old));
  for (const char* id : {"in-a", "in-b", "no-ws"})
    data_of(rig, {{"cmd", "send"}, {"session_id", id}, {"text", std::string("hello from ") + id}});

  std::set<std::string> in_a = offered_tools(*rig.chat, "hello from in-a");
  EXPECT_TRUE(in_a.erase("mcp_docs_echo") == 1) << Json(in_a).dump();
  // The other two are offered everything else.
  EXPECT_EQ(offered_tools(*rig.chat, "hello from in-b"), in_a);
  EXPECT_EQ(offered_tools(*rig.chat, "hello from no-ws"), in_a);
  EXPECT_FALSE(in_a.empty());
}

// A plug-in package folder of version `version` whose manifest declares `servers`.
fs::path plugin_package(const fs::path& dir, const std::string& version, const Json& servers) {
  write_file(dir / "zel-plugin/plugin.json",
             Json{{"name", "kit"}, {"version", version}, {"mcpServers", servers}}.dump());
  write_file(dir / "README.md", "kit " + version);
  return dir;
}

std::map<std::string, std::string> headers_of(DispatchRig& rig, const std::string& name) {
  const auto entry = rig.app->hub->user_connector_config(name);
  if (!entry) return {{"missing", name}};
  return std::get<mcp::HttpTransport>(entry->transport).headers;
}

TEST(WiringWorkspaces, APluginUpdateCarriesOnlyTheLogInCookieAndOnlyToTheSameAddress) {
  DispatchRig rig;
  const auto http = [](const std::string& url) { return Json{{"type", "http"}, {"url", url}}; };
  const fs::path v1 = plugin_package(
      rig.dir.path() / "kit-1", "1.0.0",
      {{"api", http("https://one.example/mcp")}, {"files", http("https://files.example/mcp")}});
  data_of(rig, {{"cmd", "import_plugin_apply"}, {"path", v1.string()}});
  // The log-in wrote its cookie, a token came with it.
  for (const std::string name : {"api", "files"}) {
    auto entry = rig.app->hub->user_connector_config(name).value();
    auto& headers = std::get<mcp::HttpTransport>(entry.transport).headers;
    headers["Cookie"] = "sid=" + name;
    headers["Authorization"] = "Bearer " + name;
    ASSERT_TRUE(rig.app->hub->update_user_connector(name, entry));
  }

  const fs::path v2 = plugin_package(
      rig.dir.path() / "kit-2", "2.0.0",
      {{"api", http("https://two.example/mcp")}, {"files", http("https://files.example/mcp")}});
  data_of(rig, {{"cmd", "import_plugin_apply"}, {"path", v2.string()}});
  EXPECT_EQ(std::get<mcp::HttpTransport>(rig.app->hub->user_connector_config("api")->transport).url,
            "https://two.example/mcp");
  EXPECT_EQ(headers_of(rig, "api"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(headers_of(rig, "files"), (std::map<std::string, std::string>{{"Cookie", "sid=files"}}));
}

TEST(WiringWorkspaces, MemoryFilesOpenThroughTheHostsDesktop) {
  DispatchRig rig;
  const fs::path fact = memory_entry_path(rig.app->data_root, "default", "fact1").value();
  write_file(fact, "---\nname: 事实\ndescription: d\ntype: user\n---\n内容");
  for (const char* program : {"code", "xdg-open"}) {
    write_file(rig.bin() / program, "#!/bin/sh\n");
    fs::permissions(rig.bin() / program, fs::perms::owner_all);
  }
  write_file(rig.applications() / "code.desktop",
             "[Desktop Entry]\nType=Application\nExec=code %F\nIcon=vscode\n");
  const std::string target = fs::canonical(fact).string();
  const auto open = [&](const std::string& app_id) {
    return rig.request(Json{
        {"cmd", "open_memory_with"},
        {"project_key", "default"},
        {"entry_id", "fact1"},
        {"app_id", app_id}}.dump());
  };
  for (const char* app_id : {"vscode", "explorer", "system"})
    EXPECT_EQ(open(app_id), R"({"ok":true,"data":{"opened":true}})");
  EXPECT_EQ(
      rig.files->calls(),
      (std::vector<std::string>{"launch " + (rig.bin() / "code").string() + " " + target, "show " + target,
                                "launch " + (rig.bin() / "xdg-open").string() + " " + target}));
  EXPECT_EQ(DispatchRig::parse(open("sublime"))["error"]["message"],
            "bad request: 'Sublime Text' 未在本机检测到");

  const Json apps = data_of(rig, {{"cmd", "list_memory_open_apps"}})["apps"];
  EXPECT_EQ(names_in(apps, "id"), (std::vector<std::string>{"explorer", "vscode"}));
  const Json icons = data_of(rig, {{"cmd", "get_memory_app_icons"}})["icons"];
  ASSERT_TRUE(icons.contains("vscode") && icons.contains("explorer")) << icons.dump();
  EXPECT_TRUE(icons["vscode"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_NE(icons["vscode"], icons["explorer"]);
}

TEST(WiringWorkspaces, FileCommandsLookTheirSessionAndWorkspaceUpFirst) {
  DispatchRig rig;
  const fs::path a = rig.dir.path() / "wsA";
  write_file(a / "alpha.txt", "x");
  const std::string a_id = add_workspace(rig, a);
  data_of(rig, {{"cmd", "create_session"}, {"id", "in-a"}});
  data_of(rig, {{"cmd", "select_workspace"}});
  const auto search = [&](const Json& session) {
    Json request{{"cmd", "search_workspace_files"}, {"query", "alpha"}};
    if (!session.is_null()) request["session_id"] = session;
    return rig.request(request.dump());
  };
  EXPECT_EQ(search("in-a"),
            R"({"ok":true,"data":{"files":[{"name":"alpha.txt","path":"alpha.txt","type":"file"}]}})");
  EXPECT_EQ(search("unknown"), R"({"ok":true,"data":{"files":[]}})");

  // The file manager is asked only for a workspace that is registered.
  EXPECT_EQ(data_of(rig, {{"cmd", "open_workspace_folder"}, {"id", a_id}}), (Json{{"opened", a.string()}}));
  EXPECT_EQ(
      DispatchRig::parse(rig.request(R"({"cmd":"open_workspace_folder","id":"nope"})"))["error"]["code"],
      "not_found");
  EXPECT_EQ(rig.files->calls(), std::vector<std::string>{"open " + a.string()});

  // A session list that cannot be read is the search's answer, not a search elsewhere.
  const fs::path sessions = rig.root() / "data" / "sessions";
  fs::remove_all(sessions);
  write_file(sessions, "not a folder");
  const Json failed = DispatchRig::parse(search("in-a"));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["code"], "io_error") << failed.dump();
  EXPECT_EQ(search(Json()), R"({"ok":true,"data":{"files":[]}})");
}

}  // namespace
}  // namespace agent::app
