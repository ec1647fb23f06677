// Decoding workbench requests: the envelope with its two forms and "cmd", the parameter rules every
// command shares, the records carried inside parameters, and a walk over the whole command table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "agent/app/protocol/app_request.hpp"
#include "base/json_enum.hpp"
#include "base/json_record.hpp"

namespace agent::app::protocol::app_request_test {
namespace {

constexpr int kFails = -1;

struct Row {
  std::string text;
  int command;              // the expected index, or kFails
  std::string message;      // the expected message when it fails
  bool positioned = false;  // the error names where reading stopped
};

void check(const Row& row) {
  SCOPED_TRACE(row.text);
  const auto decoded = parse_app_request(row.text);
  if (row.command != kFails) {
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->command(), static_cast<std::size_t>(row.command));
    return;
  }
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, row.message);
  EXPECT_EQ(decoded.error().has_position(), row.positioned) << decoded.error().display();
}

TEST(AppRequest, Envelope) {
  const std::string send_variants =
      "unknown variant `Send`, expected one of `create_session`, `send`, `get_events`";
  const std::vector<Row> rows = {
      {R"({"text":"hi","session_id":"s1","cmd":"send"})", 1, ""},
      {R"({"cmd":"list_sessions","x":true,"y":[1,{"z":null}]})", 3, ""},
      {R"(["list_sessions"])", 3, ""},
      {R"(["list_sessions",null])", kFails, "invalid length 1, expected 0 elements in sequence"},
      {R"(["get_events","s1",50])", 2, ""},
      {R"({"cmd":"s\u0065nd","session_id":"s","text":"t"})", 1, ""},
      {R"({"\u0063md":"send","session_id":"s","text":"t"})", 1, ""},
      {R"({"cmd":5})", kFails, "invalid type: integer `5`, expected variant identifier", true},
      {R"({"cmd":null})", kFails, "invalid type: null, expected variant identifier", true},
      {R"([7])", kFails, "invalid type: integer `7`, expected variant identifier", true},
      {R"({})", kFails, "missing field `cmd`", true},
      {R"({"CMD":"send"})", kFails, "missing field `cmd`", true},
      {R"([])", kFails, "missing field `cmd`", true},
      {R"({"cmd":"send","cmd":"send"})", kFails, "duplicate field `cmd`", true},
      {R"("send")", kFails, "invalid type: string \"send\", expected internally tagged enum AppRequest",
       true},
      {"12", kFails, "invalid type: integer `12`, expected internally tagged enum AppRequest", true},
      {"null", kFails, "invalid type: null, expected internally tagged enum AppRequest", true},
      {"{\"cmd\":\"list_models\"} \n", 31, ""},
      {"{\"cmd\":\"list_models\"}\t\r\n ", 31, ""},
      {R"({"cmd":"list_models"} x)", kFails, "trailing characters", true},
      {R"({"cmd":"list_models"}{})", kFails, "trailing characters", true},
      {R"({"cmd":"nope","x":)", kFails, "", true},  // message checked below
      {R"({"cmd":"get_events"} x)", kFails, "missing field `session_id`"},
      {"", kFails, "EOF while parsing a value", true},
      {"\xEF\xBB\xBF{}", kFails, "expected value", true},
      {R"({"cmd" "send"})", kFails, "expected `:`", true},
  };
  for (const auto& row : rows) {
    if (row.text.starts_with(R"({"cmd":"nope")")) continue;
    check(row);
  }
  for (const std::string text : {R"({"cmd":"Send"})", R"({"cmd":" send"})"}) {
    const auto decoded = parse_app_request(text);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message.starts_with("unknown variant `")) << decoded.error().message;
  }
  const auto unknown = parse_app_request(R"({"cmd":"Send")");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with(send_variants)) << unknown.error().message;
  EXPECT_TRUE(unknown.error().message.ends_with(", `read_workspace_file`, `get_policy`"));
  const auto cut = parse_app_request(R"({"cmd":"nope","x":)");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("unknown variant `nope`")) << cut.error().message;
}

TEST(AppRequest, NestingCountsTheRequestItself) {
  const auto nested = [](int depth) {
    return R"({"cmd":"submit_form","request_id":"r","payload":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_app_request(nested(126)));
  const auto deep = parse_app_request(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(AppRequest, ParameterRules) {
  const std::vector<Row> rows = {
      {R"({"cmd":"get_events","session_id":"s1","extra":{"a":[[1],[2]]}})", 2, ""},
      {R"({"cmd":"get_events","Session_id":"s1"})", kFails, "missing field `session_id`"},
      {R"({"cmd":"get_events","session_id":"a","session_id":"b"})", kFails, "duplicate field `session_id`"},
      {R"({"cmd":"get_events","session_id":"s","limit":-1})", kFails,
       "invalid value: integer `-1`, expected usize"},
      {R"({"cmd":"get_events","session_id":"s","limit":"5"})", kFails,
       "invalid type: string \"5\", expected usize"},
      {R"({"cmd":"get_events","session_id":"s","limit":1.0})", kFails,
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"cmd":"get_events","session_id":"s","limit":-0})", kFails,
       "invalid type: floating point `-0.0`, expected usize"},
      {R"({"cmd":"get_events","session_id":"s","limit":18446744073709551615})", 2, ""},
      {R"(["get_events"])", kFails,
       "invalid length 0, expected struct variant AppRequest::GetEvents with 3 elements"},
      {R"(["get_events","s1",10,20,30])", kFails, "invalid length 4, expected 3 elements in sequence"},
      {R"(["send","s1"])", kFails,
       "invalid length 1, expected struct variant AppRequest::Send with 2 elements"},
      {R"(["send","s","t","x"])", kFails, "invalid length 3, expected 2 elements in sequence"},
      {R"(["mcp_connect","a","b"])", kFails, "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"send","text":null,"session_id":"s"})", kFails, "invalid type: null, expected a string"},
      {R"({"cmd":"send","session_id":1,"session_id":"s"})", kFails,
       "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"send","session_id":"s","session_id":1})", kFails, "duplicate field `session_id`"},
      {R"({"cmd":"send"})", kFails, "missing field `session_id`"},
      {R"({"cmd":"approve","call_id":"c","approved":true,"all":null})", kFails,
       "invalid type: null, expected a boolean"},
      {R"({"cmd":"approve","call_id":"c","Approved":true})", kFails, "missing field `approved`"},
      {R"({"cmd":"set_memory_config","enabled":1})", kFails, "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"set_memory_config","enabled":"true"})", kFails,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"cmd":"set_memory_config"})", kFails, "missing field `enabled`"},
      {R"({"cmd":"test_model_config","timeout_ms":18446744073709551616})", kFails,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"cmd":"ws_mcp_trust","ws_root":"/w","digests":{},"trust":true})", kFails,
       "invalid type: map, expected a sequence"},
      {R"({"cmd":"ws_mcp_trust","ws_root":"/w","digests":["a",1],"trust":true})", kFails,
       "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"install_market_entry","market":"m","entry_type":"x","name":"n","inputs":null})", kFails,
       "invalid type: null, expected a map"},
      {R"({"cmd":"install_market_entry","market":"m","entry_type":"x","name":"n","inputs":[]})", kFails,
       "invalid type: sequence, expected a map"},
      {R"({"cmd":"install_market_entry","market":"m","entry_type":"x","name":"n","inputs":{"k":1}})", kFails,
       "invalid type: integer `1`, expected a string"},
      {R"({"cmd":"install_market_entry","market":"m","type":"skill","name":"n"})", kFails,
       "missing field `entry_type`"},
      {R"(["install_market_entry","m","skill"])", kFails,
       "invalid length 2, expected struct variant AppRequest::InstallMarketEntry with 5 elements"},
      {R"(["install_market_entry","m","skill","n"])", 92, ""},
      {R"(["open_memory_with","p","e"])", kFails,
       "invalid length 2, expected struct variant AppRequest::OpenMemoryWith with 3 elements"},
      {R"({"cmd":"import_expert","bundle":{}, "overwrite":null})", kFails,
       "invalid type: null, expected a boolean"},
      {R"({"cmd":"import_team","bundle":null})", 122, ""},
      {R"({"cmd":"import_team"})", kFails, "missing field `bundle`"},
      {R"({"cmd":"add_mcp_server","name":"n","config":null})", 67, ""},
      {R"(["list_agents",null])", 56, ""},
      {R"(["list_agents","a","b"])", kFails, "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"hooks_save","timeoutMs":"skipped"})", 19, ""},
      {R"({"cmd":"hooks_save","timeout_ms":null})", kFails, "invalid type: null, expected u64"},
      {R"({"cmd":"hooks_save","hooks":null})", kFails, "invalid type: null, expected a sequence"},
      {R"({"cmd":"answer_question","request_id":"r","answers":[["a","b"],[]]})", 48, ""},
      {R"({"cmd":"answer_question","request_id":"r","answers":[["a",2]]})", kFails,
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& row : rows) check(row);
}

TEST(AppRequest, ValuesReachTheirFields) {
  auto events = parse_app_request(R"(["get_events","s1",null,40])");
  ASSERT_TRUE(events);
  const auto& window = std::get<GetEvents>(*events);
  EXPECT_EQ(window.session_id, "s1");
  EXPECT_FALSE(window.limit);
  EXPECT_EQ(window.before, 40u);

  auto config = parse_app_request(
      R"({"cmd":"set_model_config","base_url":"u","temperature":1e39,"models":[{"id":"m"}]})");
  ASSERT_TRUE(config) << config.error().display();
  const auto& provider = std::get<SetModelConfig>(*config);
  EXPECT_EQ(provider.api_key_action, "keep");
  ASSERT_TRUE(provider.temperature);
  EXPECT_TRUE(std::isinf(*provider.temperature));
  EXPECT_EQ(provider.models->at(0).at("id"), "m");

  auto install = parse_app_request(
      R"({"cmd":"install_market_entry","market":"m","entry_type":"skill","name":"n","inputs":{"k":"a","k":"b"}})");
  ASSERT_TRUE(install);
  EXPECT_EQ(std::get<InstallMarketEntry>(*install).inputs.at("k"), "b");

  auto listing = parse_app_request(R"({"cmd":"list_pending_approvals"})");
  ASSERT_TRUE(listing);
  EXPECT_EQ(std::get<ListPendingApprovals>(*listing).session_id, "");

  // A connector's configuration keeps a member given twice, so that its decoding refuses it.
  auto bundle =
      parse_app_request(R"({"cmd":"test_mcp_server","config":{"type":"http","url":"a","url":"b"}})");
  ASSERT_TRUE(bundle);
  const Json& sent = std::get<TestMcpServer>(*bundle).config.content;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.dump(), R"({"type":"http","url":"a","url":"b"})");
}

TEST(AppRequest, RecordsInsideParameters) {
  const std::vector<Row> rows = {
      {R"({"cmd":"save_agent","spec":{"name":"a","color":"red"}})", 57, ""},
      {R"({"cmd":"save_agent","spec":["a"]})", 57, ""},
      {R"({"cmd":"save_agent","spec":[]})", kFails,
       "invalid length 0, expected struct AgentSpec with 11 elements"},
      {R"({"cmd":"save_agent","spec":["a","","",{"mode":"all"},null,"",[],true,false,false,null,1]})", kFails,
       "invalid length 12, expected 11 elements in sequence"},
      {R"({"cmd":"save_agent","spec":{}})", kFails, "missing field `name`"},
      {R"({"cmd":"save_agent"})", kFails, "missing field `spec`"},
      {R"({"cmd":"save_agent","spec":"a"})", kFails, "invalid type: string \"a\", expected struct AgentSpec"},
      {R"({"cmd":"save_agent","spec":{"name":"a","enabled":null}})", kFails,
       "invalid type: null, expected a boolean"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":null}})", kFails,
       "invalid type: null, expected internally tagged enum ToolSelection"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":5}})", kFails,
       "invalid type: integer `5`, expected internally tagged enum ToolSelection"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":"allow"}}})", kFails,
       "missing field `names`"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"names":[]}}})", kFails, "missing field `mode`"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":"none"}}})", kFails,
       "unknown variant `none`, expected one of `all`, `allow`, `deny`"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":3}}})", kFails,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":true}}})", kFails,
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":["allow"]}})", kFails,
       "invalid length 0, expected struct variant ToolSelection::Allow with 1 element"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":["all",["a"]]}})", kFails,
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":"all","mode":"all"}}})", kFails,
       "duplicate field `mode`"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":{"mode":"deny","names":null}}})", kFails,
       "invalid type: null, expected a sequence"},
      {R"({"cmd":"save_agent","spec":{"name":"a","tools":["deny",["x"]]}})", 57, ""},
      {R"({"cmd":"save_expert","profile":{"id":"e","name":"E","prompt":"p","memory":1}})", 110, ""},
      {R"({"cmd":"save_expert","profile":{}})", kFails, "missing field `id`"},
      {R"({"cmd":"save_expert","profile":{"id":"e"}})", kFails, "missing field `name`"},
      {R"({"cmd":"save_expert","profile":{"id":"e","name":"E"}})", kFails, "missing field `prompt`"},
      {R"({"cmd":"save_expert","profile":{"id":"e","name":"E","prompt":"p","memory":"x","memory":"user"}})",
       kFails, "duplicate field `memory`"},
      {R"({"cmd":"save_expert","profile":{"id":"e","name":"E","prompt":"p","tags":"t"}})", kFails,
       "invalid type: string \"t\", expected a sequence"},
      {R"({"cmd":"save_expert","profile":["e","E","","",[],"",""]})", kFails,
       "invalid length 7, expected struct ExpertProfile with 14 elements"},
      {R"({"cmd":"save_expert","profile":["e","E","","",[]]})", kFails,
       "invalid length 7, expected struct ExpertProfile with 14 elements"},
      {R"({"cmd":"save_expert","profile":["e"]})", kFails,
       "invalid length 1, expected struct ExpertProfile with 14 elements"},
      {R"({"cmd":"save_expert","profile":["e","E","","",[],"","","p"]})", 110, ""},
      {R"({"cmd":"hooks_save","hooks":[{"event":"Stop","type":"command","command":"x","timeout_ms":5}]})", 19,
       ""},
      {R"({"cmd":"hooks_save","hooks":[["Stop"]]})", kFails,
       "invalid length 2, expected struct HookRow with 6 elements"},
      {R"({"cmd":"hooks_save","hooks":[["Stop","","command"]]})", kFails,
       "invalid length 3, expected struct HookRow with 6 elements"},
      {R"({"cmd":"hooks_save","hooks":[[]]})", kFails,
       "invalid length 0, expected struct HookRow with 6 elements"},
      {R"({"cmd":"hooks_save","hooks":[5]})", kFails, "invalid type: integer `5`, expected struct HookRow"},
      {R"({"cmd":"hooks_save","hooks":[["Stop","","command","x",[],null,1]]})", kFails,
       "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& row : rows) check(row);

  auto profile = parse_app_request(
      R"({"cmd":"save_expert","profile":{"id":"e","name":"E","prompt":"p","memory":"project"}})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(std::get<SaveExpert>(*profile).profile.memory.scope, MemoryScope::Project);
  auto spec = parse_app_request(R"({"cmd":"save_agent","spec":{"name":"a"}})");
  ASSERT_TRUE(spec);
  const AgentSpec& agent = std::get<SaveAgent>(*spec).spec;
  EXPECT_TRUE(agent.enabled);
  EXPECT_TRUE(std::holds_alternative<tool_selection::All>(agent.tools));
}

// The command table as the workbench knows it: name, variant and number of fields.
struct TableRow {
  const char* cmd;
  const char* variant;
  std::size_t fields;
};
const TableRow kTable[] = {
    {"create_session", "CreateSession", 3},
    {"send", "Send", 2},
    {"get_events", "GetEvents", 3},
    {"list_sessions", "ListSessions", 0},
    {"open_assistant_session", "OpenAssistantSession", 0},
    {"list_workspaces", "ListWorkspaces", 0},
    {"create_workspace", "CreateWorkspace", 1},
    {"add_local_workspace", "AddLocalWorkspace", 2},
    {"pick_local_directory", "PickLocalDirectory", 0},
    {"remove_workspace", "RemoveWorkspace", 1},
    {"open_workspace_folder", "OpenWorkspaceFolder", 1},
    {"select_workspace", "SelectWorkspace", 1},
    {"search_workspace_files", "SearchWorkspaceFiles", 3},
    {"list_slash", "ListSlash", 1},
    {"commands_list", "CommandsList", 2},
    {"commands_save", "CommandsSave", 7},
    {"commands_delete", "CommandsDelete", 1},
    {"commands_toggle", "CommandsToggle", 2},
    {"hooks_get", "HooksGet", 0},
    {"hooks_save", "HooksSave", 3},
    {"hooks_ws_trust", "HooksWsTrust", 3},
    {"compact", "Compact", 2},
    {"get_context_usage", "GetContextUsage", 1},
    {"cancel_session", "CancelSession", 1},
    {"turn_active", "TurnActive", 1},
    {"delete_session", "DeleteSession", 1},
    {"set_session_title", "SetSessionTitle", 2},
    {"set_session_persona", "SetSessionPersona", 3},
    {"get_session_persona", "GetSessionPersona", 1},
    {"get_session_path", "GetSessionPath", 1},
    {"read_attachment", "ReadAttachment", 2},
    {"list_models", "ListModels", 0},
    {"set_model", "SetModel", 3},
    {"list_providers", "ListProviders", 0},
    {"delete_provider", "DeleteProvider", 1},
    {"set_active_provider", "SetActiveProvider", 1},
    {"list_provider_presets", "ListProviderPresets", 0},
    {"test_model_config", "TestModelConfig", 6},
    {"set_policy", "SetPolicy", 2},
    {"get_model_config", "GetModelConfig", 2},
    {"set_model_config", "SetModelConfig", 12},
    {"login", "Login", 2},
    {"register", "Register", 3},
    {"ui_config", "UiConfig", 0},
    {"current_user", "CurrentUser", 0},
    {"change_password", "ChangePassword", 2},
    {"logout", "Logout", 0},
    {"approve", "Approve", 6},
    {"answer_question", "AnswerQuestion", 3},
    {"dismiss_question", "DismissQuestion", 2},
    {"list_pending_questions", "ListPendingQuestions", 1},
    {"submit_form", "SubmitForm", 3},
    {"dismiss_form", "DismissForm", 2},
    {"list_pending_forms", "ListPendingForms", 1},
    {"list_pending_approvals", "ListPendingApprovals", 1},
    {"list_active_subtasks", "ListActiveSubtasks", 1},
    {"list_agents", "ListAgents", 1},
    {"save_agent", "SaveAgent", 2},
    {"delete_agent", "DeleteAgent", 2},
    {"set_plan_mode", "SetPlanMode", 2},
    {"list_skill_details", "ListSkillDetails", 2},
    {"set_skill_enabled", "SetSkillEnabled", 5},
    {"enable_all_workspace_skills", "EnableAllWorkspaceSkills", 2},
    {"delete_skill", "DeleteSkill", 2},
    {"reload_skills", "ReloadSkills", 2},
    {"list_mcp_servers", "ListMcpServers", 0},
    {"get_mcp_server", "GetMcpServer", 2},
    {"add_mcp_server", "AddMcpServer", 3},
    {"update_mcp_server", "UpdateMcpServer", 3},
    {"remove_mcp_server", "RemoveMcpServer", 2},
    {"set_mcp_enabled", "SetMcpEnabled", 3},
    {"ws_mcp_trust", "WsMcpTrust", 3},
    {"list_ws_plugins", "ListWsPlugins", 0},
    {"ws_plugin_trust", "WsPluginTrust", 3},
    {"mcp_connect", "McpConnect", 1},
    {"mcp_disconnect", "McpDisconnect", 1},
    {"test_mcp_server", "TestMcpServer", 2},
    {"mcp_auth_start", "McpAuthStart", 1},
    {"mcp_auth_callback", "McpAuthCallback", 2},
    {"mcp_cookie_login_start", "McpCookieLoginStart", 1},
    {"mcp_cookie_login_cancel", "McpCookieLoginCancel", 1},
    {"plugin_auth_start", "PluginAuthStart", 1},
    {"list_tools_specs", "ListToolsSpecs", 0},
    {"list_memory_projects", "ListMemoryProjects", 0},
    {"list_memory_entries", "ListMemoryEntries", 1},
    {"read_memory_entry", "ReadMemoryEntry", 2},
    {"list_memory_open_apps", "ListMemoryOpenApps", 0},
    {"get_memory_app_icons", "GetMemoryAppIcons", 0},
    {"open_memory_with", "OpenMemoryWith", 3},
    {"get_memory_config", "GetMemoryConfig", 0},
    {"set_memory_config", "SetMemoryConfig", 1},
    {"list_market_entries", "ListMarketEntries", 1},
    {"install_market_entry", "InstallMarketEntry", 5},
    {"uninstall_market_entry", "UninstallMarketEntry", 2},
    {"set_market_entry_hidden", "SetMarketEntryHidden", 3},
    {"add_market_source", "AddMarketSource", 2},
    {"remove_market_source", "RemoveMarketSource", 1},
    {"set_market_plugin_enabled", "SetMarketPluginEnabled", 2},
    {"list_market_plugins", "ListMarketPlugins", 0},
    {"get_plugin_config", "GetPluginConfig", 1},
    {"set_plugin_config", "SetPluginConfig", 2},
    {"list_plugin_hooks", "ListPluginHooks", 0},
    {"pick_plugin_package", "PickPluginPackage", 0},
    {"import_plugin_preview", "ImportPluginPreview", 1},
    {"import_plugin_apply", "ImportPluginApply", 3},
    {"pick_expert_package", "PickExpertPackage", 0},
    {"import_expert_preview", "ImportExpertPreview", 1},
    {"import_expert_apply", "ImportExpertApply", 3},
    {"list_experts", "ListExperts", 0},
    {"get_expert", "GetExpert", 1},
    {"save_expert", "SaveExpert", 2},
    {"remove_expert", "RemoveExpert", 2},
    {"duplicate_expert", "DuplicateExpert", 1},
    {"expert_readiness", "ExpertReadiness", 1},
    {"export_expert", "ExportExpert", 1},
    {"import_expert", "ImportExpert", 2},
    {"list_teams", "ListTeams", 0},
    {"get_team", "GetTeam", 2},
    {"remove_team", "RemoveTeam", 2},
    {"duplicate_team", "DuplicateTeam", 2},
    {"team_readiness", "TeamReadiness", 2},
    {"export_team", "ExportTeam", 1},
    {"import_team", "ImportTeam", 2},
    {"list_workspace_dir", "ListWorkspaceDir", 2},
    {"reveal_workspace_path", "RevealWorkspacePath", 2},
    {"read_workspace_file", "ReadWorkspaceFile", 3},
    {"get_policy", "GetPolicy", 0},
};

// A value each field type accepts, for building requests of any length.
Json sample_for(const base::json::MemberSpec& member) {
  const base::json::ValueOps* ops = member.ops;
  if (ops == &base::json::value_ops<std::string>()) return "";
  if (ops == &base::json::value_ops<bool>()) return false;
  if (ops == &base::json::value_ops<std::uint64_t>()) return 0;
  if (ops == &base::json::value_ops<AgentSpec>()) return Json::array({"a"});
  if (ops == &base::json::value_ops<ExpertProfile>())
    return Json::array({"e", "E", "", "", Json::array(), "", "", "p"});
  if (ops->kind == base::json::OpsKind::Optional || ops == &base::json::value_ops<Json>()) return nullptr;
  if (ops == &base::json::value_ops<std::map<std::string, std::string>>()) return Json::object();
  return Json::array();  // the lists
}

TEST(AppRequest, EveryCommandOfTheTable) {
  const auto& spec = json_spec(std::type_identity<AppRequest>{});
  ASSERT_EQ(spec.variants.size(), std::size(kTable));
  std::size_t unit = 0, all_defaulted = 0;
  for (std::size_t index = 0; index < std::size(kTable); ++index) {
    const auto& row = kTable[index];
    const auto& fields = spec.variants[index].fields;
    SCOPED_TRACE(row.cmd);
    EXPECT_EQ(app_command_name(index), row.cmd);
    ASSERT_EQ(fields.members.size(), row.fields);
    const std::string name = Json(row.cmd).dump();

    // The name alone decodes exactly when no field is required, in both forms; otherwise the array
    // form names the first required field's position.
    std::size_t first_required = row.fields;
    for (std::size_t i = 0; i < row.fields && first_required == row.fields; ++i)
      if (!fields.members[i].array_default) first_required = i;
    const auto object_form = parse_app_request(R"({"cmd":)" + name + "}");
    const auto array_form = parse_app_request("[" + name + "]");
    if (first_required == row.fields) {
      EXPECT_TRUE(object_form && array_form);
      EXPECT_EQ(object_form->command(), index);
      unit += row.fields == 0;
      all_defaulted += row.fields != 0;
    } else {
      ASSERT_FALSE(array_form);
      EXPECT_EQ(array_form.error().display(), "invalid length " + std::to_string(first_required) +
                                                  ", expected struct variant AppRequest::" + row.variant +
                                                  " with " + std::to_string(row.fields) +
                                                  (row.fields == 1 ? " element" : " elements"));
      EXPECT_FALSE(object_form);
    }

    // Every field given decodes; one element more is refused as a surplus.
    Json full = Json::array({row.cmd});
    for (const auto& member : fields.members) full.push_back(sample_for(member));
    const auto complete = parse_app_request(full.dump());
    ASSERT_TRUE(complete) << complete.error().display();
    EXPECT_EQ(complete->command(), index);
    full.push_back(nullptr);
    const auto surplus = parse_app_request(full.dump());
    ASSERT_FALSE(surplus);
    EXPECT_EQ(surplus.error().display(),
              "invalid length " + std::to_string(row.fields + 1) + ", expected " +
                  std::to_string(row.fields) +
                  (row.fields == 1 ? " element in sequence" : " elements in sequence"));
  }
  EXPECT_EQ(unit, 25u);
  EXPECT_EQ(all_defaulted, 15u);
}

}  // namespace
}  // namespace agent::app::protocol::app_request_test
