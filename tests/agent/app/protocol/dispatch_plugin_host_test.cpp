// Through the application as the host builds it: plug-in settings (a connector keeps the headers
// added to it while its host stays, and a setting that moves it to another host takes none along, the
// placeholder order, keys written with blanks), the market's install records behind expert imports and
// origins, connector tests that validate first, the plan note and a form sent back as the model reads them,
// the save tools' refusals, one order of the workspace listings and the hooks' default time-out, and template
// cards from a skill's templates/ folder for the main agent and the sub-agents its task tool builds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/memory/extraction_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/tools/subagent_setup.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_plugin_host_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

const mcp::HttpTransport& http_of(const mcp::McpServerEntry& entry) {
  return std::get<mcp::HttpTransport>(entry.transport);
}

// An installed plug-in "net" whose connector "web" takes its host from the setting "host" and its
// path from "path", and the connector as installed and logged in at host 1, with a header the user
// added.
void install_net_plugin(DispatchRig& rig) {
  const Json manifest = {
      {"name", "net"},
      {"mcpServers",
       {{"web", {{"type", "http"}, {"url", "http://127.0.0.${user_config.host}:9/${user_config.path}"}}}}},
      {"userConfig",
       {{{"key", "host"}, {"type", "number"}, {"required", true}}, {{"key", "path"}, {"default", "mcp"}}}}};
  test_support::write_file(rig.root() / "plugins" / "net" / "zel-plugin" / "plugin.json", manifest.dump());
  ASSERT_TRUE(save_installed_records(*rig.app->market,
                                     {{"plugin", "net", "1.0.0", "demo", "2026-01-01T00:00:00Z", true}}));
  const Json servers = {
      {"web",
       {{"type", "http"},
        {"url", "http://127.0.0.1:9/mcp"},
        {"enabled", false},
        {"headers", {{"Cookie", "sid=host1-secret"}, {"Authorization", "Bearer host1-token"}}},
        {"source", "plugin:net:web"}}}};
  test_support::write_file(rig.root() / "config" / "mcp.json", servers.dump());
  ASSERT_TRUE(rig.app->hub->load_user_connectors());
}

TEST(PluginSettingsHost, ACredentialNeverFollowsTheConnectorToAnotherHost) {
  DispatchRig rig;
  install_net_plugin(rig);
  const auto set_host = [&](const std::string& host, const std::string& path = "mcp") {
    return rig.request(R"({"cmd":"set_plugin_config","name":"net","values":{"host":")" + host +
                       R"(","path":")" + path + R"("}})");
  };
  const std::map<std::string, std::string> added = {{"Authorization", "Bearer host1-token"},
                                                    {"Cookie", "sid=host1-secret"}};

  // The same host, with the same URL and then another path: the log-in Cookie and the header the
  // user added both stay.
  EXPECT_EQ(set_host("1"), R"({"ok":true,"data":{"ok":true,"name":"net","servers_reapplied":1}})");
  auto web = rig.app->hub->user_connector_config("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(http_of(*web).url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(http_of(*web).headers, added);
  EXPECT_EQ(set_host("1", "v2"), R"({"ok":true,"data":{"ok":true,"name":"net","servers_reapplied":1}})");
  web = rig.app->hub->user_connector_config("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(http_of(*web).url, "http://127.0.0.1:9/v2");
  EXPECT_EQ(http_of(*web).headers, added);

  // Another host: no header of the old one follows, in memory or in the stored file.
  EXPECT_EQ(set_host("2"), R"({"ok":true,"data":{"ok":true,"name":"net","servers_reapplied":1}})");
  web = rig.app->hub->user_connector_config("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(http_of(*web).url, "http://127.0.0.2:9/mcp");
  EXPECT_TRUE(http_of(*web).headers.empty());
  const std::string stored = test_support::read_file(rig.root() / "config" / "mcp.json");
  EXPECT_EQ(stored.find("host1"), std::string::npos) << stored;

  // Back at the first host the old log-in is gone too: it was never kept for it.
  set_host("1");
  EXPECT_TRUE(http_of(*rig.app->hub->user_connector_config("web")).headers.empty());
}

// A header the connector carries under any spelling of the name the plug-in itself sets gives way
// to the plug-in's new value (header names compare without case); other added headers stay.
TEST(PluginSettingsHost, AStoredHeaderOfThePluginsOwnNameInAnyCaseGivesWay) {
  struct Case {
    std::string own;                            // the name the manifest sets
    std::map<std::string, std::string> stored;  // the connector's headers before the change
    std::map<std::string, std::string> after;   // its headers once the token is set to "new"
  };
  const std::vector<Case> cases = {
      {"Authorization", {{"authorization", "Bearer old"}}, {{"Authorization", "Bearer new"}}},
      {"Authorization",
       {{"Authorization", "Bearer old"}, {"authorization", "Bearer older"}},
       {{"Authorization", "Bearer new"}}},
      {"Authorization",
       {{"AUTHORIZATION", "Bearer old"}, {"Cookie", "sid=1"}},
       {{"Authorization", "Bearer new"}, {"Cookie", "sid=1"}}},
      {"authorization",
       {{"Authorization", "Bearer old"}, {"aUtHoRiZaTiOn", "Bearer older"}},
       {{"authorization", "Bearer new"}}},
      {"X-Api-Key",
       {{"x-api-key", "old"}, {"X-API-KEY", "older"}, {"cookie", "sid=1"}},
       {{"X-Api-Key", "Bearer new"}, {"cookie", "sid=1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own + " over " + Json(c.stored).dump());
    DispatchRig rig;
    const Json manifest = {{"name", "auth"},
                           {"mcpServers",
                            {{"web",
                              {{"type", "http"},
                               {"url", "http://127.0.0.1:9/mcp"},
                               {"headers", {{c.own, "Bearer ${user_config.token}"}}}}}}},
                           {"userConfig", {{{"key", "token"}}}}};
    test_support::write_file(rig.root() / "plugins" / "auth" / "zel-plugin" / "plugin.json", manifest.dump());
    ASSERT_TRUE(save_installed_records(*rig.app->market,
                                       {{"plugin", "auth", "1.0.0", "demo", "2026-01-01T00:00:00Z", true}}));
    const Json servers = {{"web",
                           {{"type", "http"},
                            {"url", "http://127.0.0.1:9/mcp"},
                            {"enabled", false},
                            {"headers", c.stored},
                            {"source", "plugin:auth:web"}}}};
    test_support::write_file(rig.root() / "config" / "mcp.json", servers.dump());
    ASSERT_TRUE(rig.app->hub->load_user_connectors());

    EXPECT_EQ(rig.request(R"({"cmd":"set_plugin_config","name":"auth","values":{"token":"new"}})"),
              R"({"ok":true,"data":{"ok":true,"name":"auth","servers_reapplied":1}})");
    const auto web = rig.app->hub->user_connector_config("web");
    ASSERT_TRUE(web);
    EXPECT_EQ(http_of(*web).headers, c.after);
  }
}

// A connector entry fills the user values first and then the plug-in root, so a value that names
// the root placeholder points into the plug-in's folder.
TEST(PluginSettingsHost, UserValuesAreFilledBeforeThePluginRoot) {
  DispatchRig rig;
  const Json manifest = {{"name", "tool"},
                         {"mcpServers",
                          {{"run",
                            {{"type", "stdio"},
                             {"command", "${CLAUDE_PLUGIN_ROOT}/bin/run"},
                             {"args", {"--data=${user_config.data}"}}}}}},
                         {"userConfig", {{{"key", "data"}}}}};
  const fs::path dir = rig.root() / "plugins" / "tool";
  test_support::write_file(dir / "zel-plugin" / "plugin.json", manifest.dump());
  ASSERT_TRUE(save_installed_records(*rig.app->market,
                                     {{"plugin", "tool", "1.0.0", "demo", "2026-01-01T00:00:00Z", true}}));
  test_support::write_file(
      rig.root() / "config" / "mcp.json",
      Json{
          {"run", {{"type", "stdio"}, {"command", "old"}, {"enabled", false}, {"source", "plugin:tool:run"}}}}
          .dump());
  ASSERT_TRUE(rig.app->hub->load_user_connectors());

  ASSERT_EQ(
      DispatchRig::parse(rig.request(
          R"({"cmd":"set_plugin_config","name":"tool","values":{"data":"${CLAUDE_PLUGIN_ROOT}/data"}})"))
          ["ok"],
      true);
  const auto run = rig.app->hub->user_connector_config("run");
  ASSERT_TRUE(run);
  const auto& stdio = std::get<mcp::StdioTransport>(run->transport);
  const std::string root = path_to_slash(dir);
  EXPECT_EQ(stdio.command, root + "/bin/run");
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"--data=" + root + "/data"}));
}

// A setting whose key is written with blanks around it is stored under the trimmed key; the view
// shows it under the key as written, with the stored value, and a value sent back under that key
// is taken.
TEST(PluginSettingsHost, AKeyWrittenWithBlanksShowsItsStoredValue) {
  DispatchRig rig;
  const Json manifest = {{"name", "sp"}, {"userConfig", {{{"key", " url "}}}}};
  test_support::write_file(rig.root() / "plugins" / "sp" / "zel-plugin" / "plugin.json", manifest.dump());
  ASSERT_TRUE(save_installed_records(*rig.app->market,
                                     {{"plugin", "sp", "1.0.0", "demo", "2026-01-01T00:00:00Z", true}}));
  const auto set = [&](const std::string& values) {
    return rig.request(R"({"cmd":"set_plugin_config","name":"sp","values":)" + values + "}");
  };
  const auto shown = [&] {
    return DispatchRig::parse(rig.request(R"({"cmd":"get_plugin_config","name":"sp"})"))["data"]["values"];
  };
  ASSERT_EQ(DispatchRig::parse(set(R"({"url":"https://a.example"})"))["ok"], true);
  EXPECT_EQ(read_plugin_config(*rig.app->market, "sp"), (PluginConfigValues{{"url", "https://a.example"}}));
  EXPECT_EQ(shown(), (Json{{" url ", "https://a.example"}}));
  ASSERT_EQ(DispatchRig::parse(set(R"({" url ":"https://b.example"})"))["ok"], true);
  EXPECT_EQ(shown(), (Json{{" url ", "https://b.example"}}));
}

// An expert bundle naming two plug-ins, one of them installed (and switched off): the import notes
// only the other.
TEST(MarketRecordsHooks, AnImportNotesOnlyThePluginsThatAreNotInstalled) {
  DispatchRig rig;
  ASSERT_TRUE(save_installed_records(*rig.app->market,
                                     {{"plugin", "p-one", "1.0.0", "demo", "2026-01-01T00:00:00Z", false}}));
  const Json bundle = {
      {"format", "zel-expert-bundle/1"},
      {"type", "expert"},
      {"profile", {{"id", "dep"}, {"name", "依赖"}, {"prompt", "p"}, {"plugins", {"p-one", "p-two"}}}},
      {"files", Json::object()}};
  const Json imported = DispatchRig::parse(
      rig.request(R"({"cmd":"import_expert","bundle":)" + bundle.dump() + R"(,"overwrite":false})"));
  EXPECT_EQ(imported["data"]["imported"], "dep");
  EXPECT_EQ(imported["data"]["notes"], Json::array({"依赖插件「p-two」未安装，召唤后显示缺口"}));
}

// An expert the market installed shows the market it came from, alone and in the listing; one the
// user made shows none.
TEST(MarketRecordsHooks, AMarketInstalledExpertShowsItsMarket) {
  DispatchRig rig;
  for (const std::string id : {"bought", "mine"})
    ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"save_expert","profile":{"id":")" + id +
                                             R"(","name":"n","prompt":"p"}})"))["ok"],
              true);
  ASSERT_TRUE(save_installed_records(
      *rig.app->market, {{"expert", "bought", "1.0.0", "zel-official", "2026-01-01T00:00:00Z", true}}));

  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"get_expert","id":"bought"})"))["data"]["market"],
            "zel-official");
  EXPECT_FALSE(
      DispatchRig::parse(rig.request(R"({"cmd":"get_expert","id":"mine"})"))["data"].contains("market"));
  const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_experts"})"))["data"]["experts"];
  std::map<std::string, Json> markets;
  for (const Json& expert : listed) markets[expert["id"]] = expert.value("market", Json());
  EXPECT_EQ(markets["bought"], "zel-official");
  EXPECT_TRUE(markets["mine"].is_null());
}

// Trying a connector validates it first: a URL that is not http or https is refused without any
// connection, as saving it would be.
TEST(ConnectorTest, AnEntryThatCouldNotBeSavedIsNotTried) {
  DispatchRig rig;
  EXPECT_EQ(
      rig.request(R"({"cmd":"test_mcp_server","name":"files","config":{"type":"http","url":"ftp://x/"}})"),
      R"({"ok":true,"data":{"ok":false,"error":"条目「files」配置未通过校验：files: 不支持的 URL 协议「ftp」"}})");
  EXPECT_EQ(
      rig.request(R"({"cmd":"test_mcp_server","config":{"type":"stdio","command":"  "}})"),
      R"({"ok":true,"data":{"ok":false,"error":"条目「test」配置未通过校验：test: command 不能为空"}})");
}

// The plan card's answer with a typed note, for either choice: the plan goes back for revision and
// the model reads the note in the tool's result.
TEST(PlanNote, TheNoteReachesTheModelWithEitherChoice) {
  for (const std::string choice : {"批准并开始实现 (Recommended)", "继续调整计划"}) {
    SCOPED_TRACE(choice);
    DispatchRig rig;
    ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"create_session","id":"s1"})"))["ok"], true);
    ASSERT_EQ(
        DispatchRig::parse(rig.request(R"({"cmd":"set_plan_mode","session_id":"s1","enabled":true})"))["ok"],
        true);
    rig.chat->answer(extraction_rig::calls_answer({{"exit_plan", Json{{"plan", "1. 读代码\n2. 改代码"}}}}));
    rig.chat->answer(extraction_rig::text_answer("好的，我再调整"));
    auto sent = rig.start(R"({"cmd":"send","session_id":"s1","text":"做计划"})");

    Json pending;
    ASSERT_TRUE(DispatchRig::until([&] {
      pending = DispatchRig::parse(rig.request(R"({"cmd":"list_pending_questions","session_id":"s1"})"));
      return pending["data"]["pending"].size() == 1 ||
             sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    ASSERT_EQ(pending["data"]["pending"].size(), 1u) << sent.get();
    const std::string id = pending["data"]["pending"][0]["request_id"];
    const Json answer = {{"cmd", "answer_question"},
                         {"request_id", id},
                         {"session_id", "s1"},
                         {"answers", Json::array({Json::array({choice, "user_note:第二步拆开"})})}};
    EXPECT_EQ(DispatchRig::parse(rig.request(answer.dump()))["data"]["resolved"], true);
    EXPECT_EQ(DispatchRig::parse(sent.get())["ok"], true);

    const auto bodies = rig.chat->bodies();
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find("用户附言：「第二步拆开」。请按用户意见调整后再次调用 exit_plan 提交"),
              std::string::npos);
  }
}

// The workspace listings the application answers keep one order: folders first, then names by
// their lower-case form, byte for byte.
TEST(OneOrder, WorkspaceListingsPutFoldersFirstThenNamesWithoutCase) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  for (const char* dir : {"zeta", "Yard"}) fs::create_directories(work / dir);
  for (const char* file : {"b.txt", "A.txt", "Ä.txt"}) test_support::write_file(work / file, "x");
  const Json workspaces = DispatchRig::parse(rig.request(R"({"cmd":"list_workspaces"})"))["data"];
  const std::string id = workspaces["current"]["id"];
  const auto names = [](const Json& rows, const char* member) {
    std::vector<std::string> out;
    for (const Json& row : rows) out.push_back(row[member]);
    return out;
  };
  const std::vector<std::string> expected = {"Yard", "zeta", "A.txt", "b.txt", "Ä.txt"};
  const Json dir = DispatchRig::parse(
      rig.request(R"({"cmd":"list_workspace_dir","workspace_id":")" + id + R"(","path":""})"));
  EXPECT_EQ(names(dir["data"]["entries"], "name"), expected) << dir.dump();
  const Json search =
      DispatchRig::parse(rig.request(R"({"cmd":"search_workspace_files","query":"","limit":50})"));
  EXPECT_EQ(names(search["data"]["files"], "path"), expected) << search.dump();
}

// Hooks saved without a time-out get the default of 60 seconds, not a time-out of nothing.
TEST(OneOrder, HooksSavedWithoutATimeOutGetTheDefault) {
  DispatchRig rig;
  ASSERT_EQ(rig.request(R"({"cmd":"hooks_save","hooks":[]})"), R"({"ok":true,"data":{"ok":true}})");
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"hooks_get"})"))["data"]["timeoutMs"], 60000);
}

// The save tools' refusals as the model reads them: the tool's prefix and the error's text form.
TEST(SaveToolTexts, TheModelReadsThePrefixAndTheErrorsText) {
  const struct {
    const char* tool;
    Json args;
    const char* text;
  } cases[] = {
      {"save_expert", Json{{"action", "create"}, {"id", "fresh"}, {"name", " "}, {"prompt", "p"}},
       "专家档案未保存：bad request: 名称不能为空"},
      {"save_team",
       Json{{"action", "create"},
            {"id", "crew"},
            {"name", ""},
            {"leader", {{"name", "头"}, {"title", "t"}, {"prompt", "p"}}},
            {"members", Json::array({{{"mode", "inline"}, {"name", "a"}, {"title", "t"}, {"prompt", "p"}}})}},
       "团队档案未保存：bad request: 团队名称不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    DispatchRig rig;
    rig.chat->answer(extraction_rig::calls_answer({{c.tool, c.args}}));
    rig.chat->answer(extraction_rig::text_answer("好"));
    EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"存档"})"))["ok"],
              true);
    const auto bodies = rig.chat->bodies();
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_NE(bodies[1].find(c.text), std::string::npos)
        << bodies[1].substr(bodies[1].find("tool_call_id"), 400);
  }
}

// A user skill "billing" holding the template "invoice" with a placeholder and a detail table.
void write_invoice_template(DispatchRig& rig) {
  const fs::path skill = rig.app->skills->user_root() / "billing";
  test_support::write_file(skill / "SKILL.md", "---\nname: billing\ndescription: invoices\n---\n\nbody\n");
  const Json card = {{"title", "发票 {{number}}"},
                     {"sections",
                      {{{"title", "明细"},
                        {"table",
                         {{"columns",
                           {{{"key", "item"}, {"label", "项目"}, {"type", "text"}},
                            {{"key", "amount"}, {"label", "金额"}, {"type", "money"}}}}}}}}}};
  test_support::write_file(skill / "templates" / "invoice.json", card.dump());
}

const Json kTemplateCall = {{"template", "billing/invoice"},
                            {"data",
                             {{"vars", {{"number", "A-7"}}},
                              {"rows", Json::array({Json::array({"纸", 12}), Json::array({"笔", 3})})}}}};

TEST(TemplateCards, TheMainAgentShowsACardFromASkillsTemplatesFolder) {
  DispatchRig rig;
  write_invoice_template(rig);
  rig.chat->answer(extraction_rig::calls_answer({{"form_card", kTemplateCall}}));
  rig.chat->answer(extraction_rig::text_answer("好的"));
  auto sent = rig.start(R"({"cmd":"send","session_id":"s1","text":"开票"})");

  Json pending;
  ASSERT_TRUE(DispatchRig::until([&] {
    pending = DispatchRig::parse(rig.request(R"({"cmd":"list_pending_forms","session_id":"s1"})"));
    return pending["data"]["pending"].size() == 1 ||
           sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(pending["data"]["pending"].size(), 1u) << sent.get();
  const Json& form = pending["data"]["pending"][0]["form"];
  EXPECT_EQ(form["title"], "发票 A-7");
  EXPECT_EQ(form["sections"][0]["table"]["rows"],
            Json::array({Json::array({"纸", 12}), Json::array({"笔", 3})}));

  // The user sends the card back with a message and one row removed: the model reads both.
  const Json back = {{"cmd", "submit_form"},
                     {"request_id", pending["data"]["pending"][0]["request_id"]},
                     {"session_id", "s1"},
                     {"payload",
                      {{"outcome", "rejected"},
                       {"values", {{"detail_rows", Json::array({Json::array({"笔", 3})})}}},
                       {"changed", Json::array()},
                       {"removed_rows", {0}},
                       {"remark", ""},
                       {"message", "纸的金额不对"}}}};
  EXPECT_EQ(DispatchRig::parse(rig.request(back.dump()))["data"]["resolved"], true);
  EXPECT_EQ(DispatchRig::parse(sent.get())["ok"], true);
  const auto bodies = rig.chat->bodies();
  ASSERT_GE(bodies.size(), 2u);
  for (const std::string part : {R"(\"outcome\":\"rejected\")", R"(\"removed_rows\":[0])", "纸的金额不对"})
    EXPECT_NE(bodies[1].find(part), std::string::npos) << part;
}

TEST(TemplateCards, SubAgentsOfTheTaskToolLookUpTheSameTemplates) {
  DispatchRig rig;
  write_invoice_template(rig);
  const auto parent = rig.app->tasks->agent();
  ASSERT_TRUE(parent);
  auto sub = build_subagent(*parent, parent->model(), ToolRegistry());
  ASSERT_TRUE(sub);
  const auto templates = (*sub)->form_templates();
  ASSERT_TRUE(templates);
  EXPECT_TRUE(templates->lookup("billing/invoice"));
  EXPECT_FALSE(templates->lookup("billing/absent"));
  EXPECT_TRUE(expand_form_template(kTemplateCall, templates.get()));
}

}  // namespace
}  // namespace agent::app::dispatch_plugin_host_test
