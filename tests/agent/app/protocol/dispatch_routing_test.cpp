// Every command of the request table through the protocol entry of an application as the host
// builds it: each reaches its own handler (its refusal text or its reply shows which), and the
// replies that the router builds itself keep their members in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/app_request.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/request_router.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_routing_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// A row pairs a request with the reply it must get. Its position in the table is data too: both
// tests take the row's index as the command's index in the protocol's own table, so a new command
// needs its row at the same place. Rows also build on the state earlier rows leave.
// `create_session` makes "s1" for the rows after it, `delete_session` names "gone" so that "s1"
// stays, and the refused `set_policy` leaves "on-request" for `get_policy` at the end.
struct Route {
  // The text must be a JSON object whose "cmd" is the command name at the row's index. The folder
  // is put in as plain text, with no JSON escaping, so its path must not hold a quote or a
  // backslash.
  const char* request;  // "$WS" stands for the default workspace's folder
  // The exact reply; or "keys:" and the members of a successful reply's data object, in order.
  const char* reply;
};

// One row per command, in the order of the table.
const Route kRoutes[] = {
    {R"({"cmd":"create_session","id":"s1"})", R"x({"ok":true,"data":{"session_id":"s1"}})x"},
    {R"({"cmd":"send","session_id":"s1","text":"hi"})",
     "keys:session_id,turn,reason,steps,final_text,new_events"},
    {R"({"cmd":"get_events","session_id":"s1"})", "keys:events,total,start,title"},
    {R"({"cmd":"list_sessions"})", "keys:sessions"},
    {R"({"cmd":"open_assistant_session"})", R"x({"ok":true,"data":{"session_id":"im-assistant"}})x"},
    {R"({"cmd":"list_workspaces"})", "keys:workspaces,current"},
    {R"({"cmd":"create_workspace","name":""})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 工作空间名称不能为空"}})x"},
    {R"({"cmd":"add_local_workspace","path":"$WS/absent"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 本地目录不存在或无法访问：No such file or directory (os error 2)"}})x"},
    {R"({"cmd":"pick_local_directory"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 文件夹选择任务失败：文件对话框不可用"}})x"},
    {R"({"cmd":"remove_workspace","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: workspace 'nope'"}})x"},
    {R"({"cmd":"open_workspace_folder","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: workspace 'nope'"}})x"},
    {R"({"cmd":"select_workspace"})", "keys:workspaces,current"},
    {R"({"cmd":"search_workspace_files","query":"x"})", R"x({"ok":true,"data":{"files":[]}})x"},
    {R"({"cmd":"list_slash"})", "keys:commands,skills,subagents,mcp_prompts"},
    {R"({"cmd":"commands_list"})", R"x({"ok":true,"data":{"commands":[]}})x"},
    {R"({"cmd":"commands_save","name":"","description":"","skills":[],"body":""})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 命令名只能用小写字母、数字、下划线、连字符或冒号，以字母或数字开头，不超过 64 个字符"}})x"},
    {R"({"cmd":"commands_delete","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 命令不存在"}})x"},
    {R"({"cmd":"commands_toggle","path":"$WS/x.md","enabled":true})", R"x({"ok":true,"data":{"ok":true}})x"},
    {R"({"cmd":"hooks_get"})", "keys:timeoutMs,hooks,workspaces,pluginHooks"},
    {R"({"cmd":"hooks_save","hooks":[]})", R"x({"ok":true,"data":{"ok":true}})x"},
    {R"({"cmd":"hooks_ws_trust","ws_root":"/nowhere","trust":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})x"},
    {R"({"cmd":"compact","session_id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: session 'nope'"}})x"},
    {R"({"cmd":"get_context_usage","session_id":"s1"})",
     "keys:used,window,usable,pct,cached_input,breakdown"},
    {R"({"cmd":"cancel_session","session_id":"s1"})", R"x({"ok":true,"data":{"cancelled":false}})x"},
    {R"({"cmd":"turn_active","session_id":"s1"})", R"x({"ok":true,"data":{"active":false}})x"},
    {R"({"cmd":"delete_session","session_id":"gone"})", R"x({"ok":true,"data":{"deleted":"gone"}})x"},
    {R"({"cmd":"set_session_title","session_id":"s1","title":" T "})",
     R"x({"ok":true,"data":{"session_id":"s1","title":"T"}})x"},
    {R"({"cmd":"set_session_persona","session_id":"s1","persona":"nobody"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 人设「nobody」无效：须为 expert:<id> 或 team:<id>"}})x"},
    {R"({"cmd":"get_session_persona","session_id":"s1"})", R"x({"ok":true,"data":{"persona":null}})x"},
    {R"({"cmd":"get_session_path","session_id":"s1"})", "keys:session_id,path"},
    {R"({"cmd":"read_attachment","session_id":"s1","path":"attachments/s1/empty.txt"})",
     R"x({"ok":true,"data":{"mime":"text/plain","inline":false,"data_base64":""}})x"},
    {R"({"cmd":"list_models"})",
     "keys:service,current,provider,baseUrl,configurable,thoughtLevel,thoughtLevels,candidates"},
    {R"({"cmd":"set_model","model":"other"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 尚未配置模型服务，当前仅演示模型可用，请到「设置 → 模型与供应商」添加"}})x"},
    {R"({"cmd":"list_providers"})", "keys:service,current,providers"},
    {R"({"cmd":"delete_provider","id":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 供应商不存在"}})x"},
    {R"({"cmd":"set_active_provider","id":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 供应商不存在"}})x"},
    {R"({"cmd":"list_provider_presets"})", "keys:service,presets"},
    {R"({"cmd":"test_model_config","base_url":"http://127.0.0.1:1","model":"m","timeout_ms":1000})",
     R"x({"ok":true,"data":{"service":"zel-model","ok":false,"err_kind":"network","message":"连不上模型服务。请检查网络，以及 Base URL 是否填对"}})x"},
    {R"({"cmd":"set_policy","approval":"bogus"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: approval 无效（合法值：never|on-request|unless-trusted|auto|full）：unknown variant `bogus`, expected one of `never`, `on-request`, `unless-trusted`, `auto`, `full`"}})x"},
    {R"({"cmd":"get_model_config"})",
     "keys:configured,base_url,api_key_masked,model,temperature,timeout_ms,candidates"},
    {R"({"cmd":"set_model_config","base_url":""})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: base_url 不能为空"}})x"},
    {R"({"cmd":"login","username":"a","password":"b"})",
     R"x({"ok":false,"error":{"code":"auth_error","message":"未配置认证服务"}})x"},
    {R"({"cmd":"register","username":"a","password":"b"})",
     R"x({"ok":false,"error":{"code":"auth_error","message":"未配置认证服务"}})x"},
    {R"({"cmd":"ui_config"})", R"x({"ok":true,"data":{"register_enabled":true}})x"},
    {R"({"cmd":"current_user"})", R"x({"ok":true,"data":{"user":null}})x"},
    {R"({"cmd":"change_password","old_password":"a","new_password":"b"})",
     R"x({"ok":false,"error":{"code":"auth_error","message":"未配置认证服务"}})x"},
    {R"({"cmd":"logout"})", R"x({"ok":true,"data":{"ok":true}})x"},
    {R"({"cmd":"approve","call_id":"c1","approved":true,"session_id":"s1","note":"","scope":""})",
     R"x({"ok":true,"data":{"resolved":false,"call_id":"c1","approved":true,"all":false,"persist_error":null}})x"},
    {R"({"cmd":"answer_question","request_id":"q1","answers":[],"session_id":"s1"})",
     R"x({"ok":true,"data":{"resolved":false,"request_id":"q1"}})x"},
    {R"({"cmd":"dismiss_question","request_id":"q2","session_id":"s1"})",
     R"x({"ok":true,"data":{"resolved":false,"request_id":"q2"}})x"},
    {R"({"cmd":"list_pending_questions"})", R"x({"ok":true,"data":{"pending":[]}})x"},
    {R"({"cmd":"submit_form","request_id":"f1","payload":{},"session_id":"s1"})",
     R"x({"ok":true,"data":{"resolved":false,"request_id":"f1"}})x"},
    {R"({"cmd":"dismiss_form","request_id":"f2","session_id":"s1"})",
     R"x({"ok":true,"data":{"resolved":false,"request_id":"f2"}})x"},
    {R"({"cmd":"list_pending_forms"})", R"x({"ok":true,"data":{"pending":[]}})x"},
    {R"({"cmd":"list_pending_approvals","session_id":"s1"})", R"x({"ok":true,"data":{"pending":[]}})x"},
    {R"({"cmd":"list_active_subtasks","session_id":"s1"})", R"x({"ok":true,"data":{"active":[]}})x"},
    {R"({"cmd":"list_agents"})", "keys:builtin,custom,plugin,workspace"},
    {R"({"cmd":"save_agent","spec":{"name":" helper "},"ws_root":"$WS"})",
     R"x({"ok":true,"data":{"saved":"helper","hot":true,"ws":"$WS"}})x"},
    {R"({"cmd":"delete_agent","name":"helper","ws_root":"$WS"})",
     R"x({"ok":true,"data":{"deleted":"helper","ws":"$WS"}})x"},
    {R"({"cmd":"set_plan_mode","session_id":"s1","enabled":false})",
     R"x({"ok":true,"data":{"session_id":"s1","plan_mode":false,"changed":false}})x"},
    {R"({"cmd":"list_skill_details"})", "keys:skills"},
    {R"({"cmd":"set_skill_enabled","source":"user","name":"nope","enabled":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 技能「nope」不存在或无效，不可启停"}})x"},
    {R"({"cmd":"enable_all_workspace_skills"})", R"x({"ok":true,"data":{"count":0}})x"},
    {R"({"cmd":"delete_skill","source":"user","name":"nope"})", R"x({"ok":true,"data":{"ok":true}})x"},
    {R"({"cmd":"reload_skills"})", "keys:count"},
    {R"({"cmd":"list_mcp_servers"})", "keys:servers,total,enabled,workspaces"},
    {R"({"cmd":"get_mcp_server","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 未知连接器：「nope」"}})x"},
    {R"({"cmd":"add_mcp_server","name":"x","config":"stdio"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 配置非法：invalid type: string \"stdio\", expected struct McpServerEntry"}})x"},
    {R"({"cmd":"update_mcp_server","name":"nope","config":{}})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 配置非法：missing field `type`"}})x"},
    {R"({"cmd":"remove_mcp_server","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 未知连接器：「nope」"}})x"},
    {R"({"cmd":"set_mcp_enabled","name":"nope","enabled":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 未知连接器：「nope」"}})x"},
    {R"({"cmd":"ws_mcp_trust","ws_root":"/nowhere","digests":[],"trust":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})x"},
    {R"({"cmd":"list_ws_plugins"})", "keys:workspaces"},
    {R"({"cmd":"ws_plugin_trust","ws_root":"/nowhere","digests":[],"trust":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})x"},
    {R"({"cmd":"mcp_connect","name":"nope"})", R"x({"ok":true,"data":{"status":"unknown"}})x"},
    {R"({"cmd":"mcp_disconnect","name":"nope"})", R"x({"ok":true,"data":{"status":"disabled"}})x"},
    {R"({"cmd":"test_mcp_server","config":{"type":"http","url":"http://127.0.0.1:1/mcp"}})", "keys:ok,error"},
    {R"({"cmd":"mcp_auth_start","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 未知连接器：「nope」"}})x"},
    {R"({"cmd":"mcp_auth_callback","name":"nope","code":"c"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 当前没有进行中的登录，请先点「登录」"}})x"},
    {R"({"cmd":"mcp_cookie_login_start","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 未知连接器：「nope」"}})x"},
    {R"({"cmd":"mcp_cookie_login_cancel","name":"nope"})", R"x({"ok":true,"data":{"status":"cancelled"}})x"},
    {R"({"cmd":"plugin_auth_start","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 「nope」未安装——首次安装走市场页"}})x"},
    {R"({"cmd":"list_tools_specs"})", "keys:skills"},
    {R"({"cmd":"list_memory_projects"})", "keys:projects,current"},
    {R"({"cmd":"list_memory_entries","project_key":"nope"})", R"x({"ok":true,"data":{"entries":[]}})x"},
    {R"({"cmd":"read_memory_entry","project_key":"nope","entry_id":"e"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 记忆条目 'e'"}})x"},
    {R"({"cmd":"list_memory_open_apps"})", "keys:apps"},
    {R"({"cmd":"get_memory_app_icons"})", R"x({"ok":true,"data":{"icons":{}}})x"},
    {R"({"cmd":"open_memory_with","project_key":"nope","entry_id":"e","app_id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 记忆根目录不存在"}})x"},
    {R"({"cmd":"get_memory_config"})", R"x({"ok":true,"data":{"enabled":true,"extraction_enabled":true}})x"},
    {R"({"cmd":"set_memory_config","enabled":true})",
     R"x({"ok":true,"data":{"enabled":true,"extraction_enabled":true}})x"},
    {R"({"cmd":"list_market_entries"})", "keys:markets,entries,unrecognized,orphans,hidden"},
    {R"({"cmd":"install_market_entry","market":"nope","entry_type":"skill","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 市场「nope」已没有条目「nope」，可能已下架，请刷新目录"}})x"},
    {R"({"cmd":"uninstall_market_entry","entry_type":"skill","name":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: installed.json 无 skill「nope」登记（本机自建内容请在设置中心管理）"}})x"},
    {R"({"cmd":"set_market_entry_hidden","entry_type":"skill","name":"x","hide":true})",
     R"x({"ok":true,"data":{"ok":true,"type":"skill","name":"x","hidden":true}})x"},
    {R"({"cmd":"add_market_source","id":"","url":""})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 市场 id「」不合规（^[a-z0-9][a-z0-9._-]{0,127}$）"}})x"},
    {R"({"cmd":"remove_market_source","id":"nope"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 源不存在：nope"}})x"},
    {R"({"cmd":"set_market_plugin_enabled","name":"nope","enabled":true})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: installed.json 无 plugin「nope」登记"}})x"},
    {R"({"cmd":"list_market_plugins"})", R"x({"ok":true,"data":{"plugins":[]}})x"},
    {R"({"cmd":"get_plugin_config","name":"nope"})", R"x({"ok":true,"data":{"decl":[],"values":{}}})x"},
    {R"({"cmd":"set_plugin_config","name":"nope","values":{}})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 插件「nope」未安装或缺清单文件"}})x"},
    {R"({"cmd":"list_plugin_hooks"})", R"x({"ok":true,"data":{"hooks":[]}})x"},
    {R"({"cmd":"pick_plugin_package"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 插件包选择任务失败：文件对话框不可用"}})x"},
    {R"({"cmd":"import_plugin_preview","path":"$WS/absent.zip"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 插件包不存在或不可读：$WS/absent.zip（No such file or directory (os error 2)）"}})x"},
    {R"({"cmd":"import_plugin_apply","path":"$WS/absent.zip"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 插件包不存在或不可读：$WS/absent.zip（No such file or directory (os error 2)）"}})x"},
    {R"({"cmd":"pick_expert_package"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 专家包选择任务失败：文件对话框不可用"}})x"},
    {R"({"cmd":"import_expert_preview","path":"$WS/absent.zip"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 专家包不存在或不可读：$WS/absent.zip（No such file or directory (os error 2)）"}})x"},
    {R"({"cmd":"import_expert_apply","path":"$WS/absent.zip"})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 专家包不存在或不可读：$WS/absent.zip（No such file or directory (os error 2)）"}})x"},
    {R"({"cmd":"list_experts"})", "keys:experts,workspaces"},
    {R"({"cmd":"get_expert","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 专家 'nope'"}})x"},
    {R"({"cmd":"save_expert","profile":{"id":"e1","name":"E","prompt":"p"},"ws_root":"$WS"})",
     R"x({"ok":true,"data":{"saved":"e1","ws":"$WS"}})x"},
    {R"({"cmd":"remove_expert","id":"e1","ws_root":"$WS"})",
     R"x({"ok":true,"data":{"removed":"e1","skills":[]}})x"},
    {R"({"cmd":"duplicate_expert","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 专家 'nope'"}})x"},
    {R"({"cmd":"expert_readiness","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 专家 'nope'"}})x"},
    {R"({"cmd":"export_expert","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 专家 'nope'"}})x"},
    {R"({"cmd":"import_expert","bundle":{}})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 不是有效的专家包（format/type 不符）"}})x"},
    {R"({"cmd":"list_teams"})", R"x({"ok":true,"data":{"teams":[]}})x"},
    {R"({"cmd":"get_team","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'nope'"}})x"},
    {R"({"cmd":"remove_team","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'nope'"}})x"},
    {R"({"cmd":"duplicate_team","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'nope'"}})x"},
    {R"({"cmd":"team_readiness","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'nope'"}})x"},
    {R"({"cmd":"export_team","id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: 团队 'nope'"}})x"},
    {R"({"cmd":"import_team","bundle":{}})",
     R"x({"ok":false,"error":{"code":"bad_request","message":"bad request: 不是有效的专家团包（format/type 不符）"}})x"},
    {R"({"cmd":"list_workspace_dir","workspace_id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: workspace 'nope'"}})x"},
    {R"({"cmd":"reveal_workspace_path","workspace_id":"nope"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: workspace 'nope'"}})x"},
    {R"({"cmd":"read_workspace_file","workspace_id":"nope","path":"x"})",
     R"x({"ok":false,"error":{"code":"not_found","message":"not found: workspace 'nope'"}})x"},
    {R"({"cmd":"get_policy"})", R"x({"ok":true,"data":{"approval":"on-request"}})x"},
};

// Returns a copy of `text` with each `from` replaced, or the same text when there is none, so rows
// without the marker can go through it as well. `from` must not be empty: an empty string is found
// at any position, and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The next search starts behind the inserted text, so a `to` that itself contains `from` is not
  // expanded again and the loop ends. With `$WS` and a folder `/tmp/w`, the text
  // `{"path":"$WS/absent"}` has its match at 9; three characters give way to six, and the search
  // goes on at 15, the slash before `absent`.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Walks the whole table on one application, so what a row stores is there for the rows after it. A
// reply is checked in one of two ways: as exact text, or by the names and order of its data's
// members. A wrong reply text or member list is recorded and the walk goes on, while a misplaced
// row or a refusal where data was due ends the test at once.
TEST(DispatchRouting, EveryCommandReachesItsHandlerAndAnswersItsShape) {
  // Checked before the walk, because the loop runs to the end of kRoutes and not of the protocol's
  // table: with a command added last there and no row here, each comparison would still pass and
  // the new command would go untested. It also keeps the index handed to app_command_name() within
  // the command count.
  ASSERT_EQ(std::size(kRoutes), protocol::kAppCommandCount);
  // Without a portal the application gets no portal address, which is what the `login`, `register`
  // and `change_password` rows expect in their refusals. The rig's desktop also sets no file
  // dialog, hence the "文件对话框不可用" replies of the `pick_` rows.
  DispatchRig rig;
  // Scripted before the walk, as the `send` row at index 1 already needs a model answer. One is
  // enough for the table: `compact` names a session that does not exist and is refused, and
  // `test_model_config` brings an address of its own instead of the fake server's.
  rig.chat->script({"你好"});
  // The same folder that the rig hands over as the default workspace. Rows giving it as `ws_root`
  // therefore name a registered workspace, while those with `/nowhere` are refused as
  // unregistered. Replies such as that of `save_agent` repeat the path and are compared as text,
  // so the application has to spell it exactly as this string does.
  const std::string ws = (rig.root() / "work").string();
  // The order matters beyond the index check: `save_agent` stores "helper" just before
  // `delete_agent` removes it, and `save_expert` stores "e1" just before `remove_expert`. Running
  // rows alone or shuffled would change their replies.
  for (std::size_t index = 0; index < std::size(kRoutes); ++index) {
    const Route& route = kRoutes[index];
    const std::string request = replace_all(route.request, "$WS", ws);
    // Parsed only to read the command's name; what goes to the application is the row's text
    // itself.
    const Json sent = DispatchRig::parse(request);
    // Swapped rows would still reach their handlers and pass here, but the log-in test below picks
    // rows by index and would then send the wrong command. If `list_sessions` (3) and
    // `open_assistant_session` (4) changed places, the walk would stop at row 3.
    ASSERT_EQ(sent["cmd"], protocol::app_command_name(index)) << "row " << index;
    // Stored once its session exists, as a send stores it: the start-up sweep removes the
    // attachment folders of sessions it does not find.
    if (sent["cmd"] == "read_attachment")
      test_support::write_file(rig.root() / "data" / "attachments" / "s1" / "empty.txt", "");
    // Lives until the end of this pass of the loop, so any failure below is reported with the
    // request that caused it. The index check above comes before it and prints its own row number.
    SCOPED_TRACE(request);
    // Waits for the reply before the next row is sent. The turn of the `send` row is thus over
    // when `cancel_session` and `turn_active` ask about "s1", and both rows count on that with
    // `"cancelled":false` and `"active":false`.
    const std::string reply = rig.request(request);
    const std::string expected = replace_all(route.reply, "$WS", ws);
    // An exact reply begins with a brace, so it cannot be mistaken for a list of member names.
    if (!expected.starts_with("keys:")) {
      // Compares the raw text and not parsed values, so the order of members, the spacing and the
      // escaping all count: `{"data":{"files":[]},"ok":true}` would fail although it holds the
      // same values as the expected reply.
      EXPECT_EQ(reply, expected);
      continue;
    }
    // For these rows the values are left unchecked, and so are the members of nested objects:
    // `keys:sessions` says nothing about what a listed session looks like.
    const Json value = DispatchRig::parse(reply);
    // Must hold before the data is walked, since a refusal carries "error" in place of "data". The
    // whole reply is printed, so the refusal's message shows in the failure.
    ASSERT_EQ(value["ok"], true) << reply;
    std::vector<std::string> keys;
    // Relies on Json keeping members in the order they were read. An object type that sorts its
    // members would turn `session_id,path` into `path,session_id`, and the rows could no longer
    // tell the order of the reply.
    for (const auto& [key, member] : value["data"].items()) keys.push_back(key);
    std::string joined;
    // The comma goes in front of each name but the first: `session_id` and `path` give
    // "session_id", then "session_id,path". A data object without members leaves the string empty.
    for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
    // One string comparison covers a missing, an added and a moved member alike. The prefix is put
    // back on the actual side so that both sides read the same way in a failure.
    EXPECT_EQ("keys:" + joined, expected);
  }
}

// With a portal and nobody logged in, only the four account commands run.
TEST(DispatchRouting, TheLogInGateRefusesEveryOtherCommandBeforeItRuns) {
  // A fresh rig, so no session or other state of the walk above is present. Giving the application
  // a portal address is what brings the log-in gate into play, and nothing in this test logs in.
  DispatchRig rig(dispatch_rig::WithPortal::Yes);
  const std::string ws = (rig.root() / "work").string();
  // The index serves both kRoutes and runs_before_login(), so this loop depends on the row order
  // that the test above checks; it does not check it again.
  for (std::size_t index = 0; index < std::size(kRoutes); ++index) {
    // Commands allowed without a log-in are not sent here at all; their rows are tried only on the
    // rig without a portal.
    if (protocol::runs_before_login(index)) continue;
    const std::string request = replace_all(kRoutes[index].request, "$WS", ws);
    // The same refusal is due whatever the arguments are, which shows that the gate comes before a
    // handler's own checks: `create_workspace` with an empty name must give `auth_error` here, not
    // the `bad_request` about the name that its row holds. A command that slips through is
    // recorded with its request, and the loop goes on to find others.
    EXPECT_EQ(rig.request(request),
              R"({"ok":false,"error":{"code":"auth_error","message":"未登录：请先登录门户账号"}})")
        << request;
  }
  // The replies alone would not show a command that acted first and was refused afterwards. Had
  // the `send` row got as far as a turn, the chat server would have seen a request.
  EXPECT_TRUE(rig.chat->requests().empty());
  // Asks the store directly, because the `list_sessions` command is itself refused here. A
  // `create_session` or `open_assistant_session` that ran despite its refusal would have left "s1"
  // or "im-assistant" behind.
  EXPECT_TRUE(rig.app->store->list_sessions()->empty());
}

}  // namespace
}  // namespace agent::app::dispatch_routing_test
