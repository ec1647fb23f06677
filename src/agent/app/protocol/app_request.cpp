#include "agent/app/protocol/app_request.hpp"

#include "base/json_enum.hpp"
#include "base/json_record.hpp"

namespace agent::app::protocol {

namespace json = base::json;

namespace app_request_detail {

// A connector's configuration is read as buffered content: a member given twice stays twice.
bool read_config_text(const json::ValueOps&, base::JsonReader& r, void* out) {
  return r.read_content(static_cast<ConnectorConfig*>(out)->content);
}

bool read_config_value(const json::ValueOps&, json::ValueCtx&, const Json& in, void* out) {
  Json& target = static_cast<ConnectorConfig*>(out)->content;
  base::release_json(target);
  target = json::copied_value(in);
  return true;
}

bool take_config_value(const json::ValueOps&, json::ValueCtx&, Json& in, void* out) {
  Json& target = static_cast<ConnectorConfig*>(out)->content;
  base::release_json(target);
  target = std::move(in);
  return true;
}

void release_config(const json::ValueOps&, void* value) noexcept {
  base::release_json(static_cast<ConnectorConfig*>(value)->content);
}

void write_config(const json::ValueOps&, base::JsonWriter& w, const void* in) {
  w.value(static_cast<const ConnectorConfig*>(in)->content);
}

}  // namespace app_request_detail

const json::ValueOps& json_spec(std::type_identity<ConnectorConfig>) {
  static const json::ValueOps ops = [] {
    namespace d = app_request_detail;
    json::ValueOps o{&d::read_config_text, &d::read_config_value, &d::write_config};
    o.take_value = &d::take_config_value;
    o.release = &d::release_config;
    return o;
  }();
  return ops;
}

AppRequest::AppRequest(AppRequest&& other) noexcept(std::is_nothrow_move_constructible_v<AppRequestVariant>) =
    default;
// A request's parameters may hold large generic values (a form's payload, a connector's
// configuration): they go without allocating, also when memory has run out.
AppRequest::~AppRequest() { json::release_value(json::value_ops<AppRequest>(), this); }

const json::TaggedEnumSpec& json_spec(std::type_identity<AppRequest>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<AppRequest>(
      "AppRequest", "cmd",
      json::struct_variant<CreateSession>(
          "create_session", "CreateSession",
          {json::field("id", &CreateSession::id), json::field("persona", &CreateSession::persona),
           json::field("persona_layer", &CreateSession::persona_layer)}),
      json::struct_variant<Send>(
          "send", "Send", {json::field("session_id", &Send::session_id), json::field("text", &Send::text)}),
      json::struct_variant<GetEvents>(
          "get_events", "GetEvents",
          {json::field("session_id", &GetEvents::session_id), json::field("limit", &GetEvents::limit).usize(),
           json::field("before", &GetEvents::before).usize()}),
      json::unit_variant<ListSessions>("list_sessions"),
      json::unit_variant<OpenAssistantSession>("open_assistant_session"),
      json::unit_variant<ListWorkspaces>("list_workspaces"),
      json::struct_variant<CreateWorkspace>("create_workspace", "CreateWorkspace",
                                            {json::field("name", &CreateWorkspace::name)}),
      json::struct_variant<AddLocalWorkspace>(
          "add_local_workspace", "AddLocalWorkspace",
          {json::field("path", &AddLocalWorkspace::path), json::field("name", &AddLocalWorkspace::name)}),
      json::unit_variant<PickLocalDirectory>("pick_local_directory"),
      json::struct_variant<RemoveWorkspace>("remove_workspace", "RemoveWorkspace",
                                            {json::field("id", &RemoveWorkspace::id)}),
      json::struct_variant<OpenWorkspaceFolder>("open_workspace_folder", "OpenWorkspaceFolder",
                                                {json::field("id", &OpenWorkspaceFolder::id)}),
      json::struct_variant<SelectWorkspace>("select_workspace", "SelectWorkspace",
                                            {json::field("id", &SelectWorkspace::id)}),
      json::struct_variant<SearchWorkspaceFiles>(
          "search_workspace_files", "SearchWorkspaceFiles",
          {json::field("query", &SearchWorkspaceFiles::query).defaulted(),
           json::field("limit", &SearchWorkspaceFiles::limit).usize(),
           json::field("session_id", &SearchWorkspaceFiles::session_id)}),
      json::struct_variant<ListSlash>("list_slash", "ListSlash",
                                      {json::field("session_id", &ListSlash::session_id)}),
      json::struct_variant<CommandsList>("commands_list", "CommandsList",
                                         {json::field("session_id", &CommandsList::session_id),
                                          json::field("ws_root", &CommandsList::ws_root)}),
      json::struct_variant<CommandsSave>(
          "commands_save", "CommandsSave",
          {json::field("name", &CommandsSave::name),
           json::field("description", &CommandsSave::description).defaulted(),
           json::field("argument_hint", &CommandsSave::argument_hint),
           json::field("skills", &CommandsSave::skills).defaulted(),
           json::field("disable_noninteractive", &CommandsSave::disable_noninteractive).defaulted(),
           json::field("body", &CommandsSave::body).defaulted(),
           json::field("ws_root", &CommandsSave::ws_root)}),
      json::struct_variant<CommandsDelete>("commands_delete", "CommandsDelete",
                                           {json::field("name", &CommandsDelete::name)}),
      json::struct_variant<CommandsToggle>(
          "commands_toggle", "CommandsToggle",
          {json::field("path", &CommandsToggle::path), json::field("enabled", &CommandsToggle::enabled)}),
      json::unit_variant<HooksGet>("hooks_get"),
      json::struct_variant<HooksSave>(
          "hooks_save", "HooksSave",
          {json::field("timeout_ms", &HooksSave::timeout_ms).defaulted(),
           json::field("hooks", &HooksSave::hooks).defaulted(), json::field("ws_root", &HooksSave::ws_root)}),
      json::struct_variant<HooksWsTrust>(
          "hooks_ws_trust", "HooksWsTrust",
          {json::field("ws_root", &HooksWsTrust::ws_root), json::field("trust", &HooksWsTrust::trust),
           json::field("digest", &HooksWsTrust::digest)}),
      json::struct_variant<Compact>(
          "compact", "Compact",
          {json::field("session_id", &Compact::session_id), json::field("focus", &Compact::focus)}),
      json::struct_variant<GetContextUsage>("get_context_usage", "GetContextUsage",
                                            {json::field("session_id", &GetContextUsage::session_id)}),
      json::struct_variant<CancelSession>("cancel_session", "CancelSession",
                                          {json::field("session_id", &CancelSession::session_id)}),
      json::struct_variant<TurnActive>("turn_active", "TurnActive",
                                       {json::field("session_id", &TurnActive::session_id)}),
      json::struct_variant<DeleteSession>("delete_session", "DeleteSession",
                                          {json::field("session_id", &DeleteSession::session_id)}),
      json::struct_variant<SetSessionTitle>("set_session_title", "SetSessionTitle",
                                            {json::field("session_id", &SetSessionTitle::session_id),
                                             json::field("title", &SetSessionTitle::title)}),
      json::struct_variant<SetSessionPersona>(
          "set_session_persona", "SetSessionPersona",
          {json::field("session_id", &SetSessionPersona::session_id),
           json::field("persona", &SetSessionPersona::persona),
           json::field("persona_layer", &SetSessionPersona::persona_layer)}),
      json::struct_variant<GetSessionPersona>("get_session_persona", "GetSessionPersona",
                                              {json::field("session_id", &GetSessionPersona::session_id)}),
      json::struct_variant<GetSessionPath>("get_session_path", "GetSessionPath",
                                           {json::field("session_id", &GetSessionPath::session_id)}),
      json::struct_variant<ReadAttachment>("read_attachment", "ReadAttachment",
                                           {json::field("session_id", &ReadAttachment::session_id),
                                            json::field("path", &ReadAttachment::path)}),
      json::unit_variant<ListModels>("list_models"),
      json::struct_variant<SetModel>(
          "set_model", "SetModel",
          {json::field("model", &SetModel::model), json::field("provider_id", &SetModel::provider_id),
           json::field("thought_level", &SetModel::thought_level)}),
      json::unit_variant<ListProviders>("list_providers"),
      json::struct_variant<DeleteProvider>("delete_provider", "DeleteProvider",
                                           {json::field("id", &DeleteProvider::id)}),
      json::struct_variant<SetActiveProvider>("set_active_provider", "SetActiveProvider",
                                              {json::field("id", &SetActiveProvider::id)}),
      json::unit_variant<ListProviderPresets>("list_provider_presets"),
      json::struct_variant<TestModelConfig>(
          "test_model_config", "TestModelConfig",
          {json::field("id", &TestModelConfig::id), json::field("base_url", &TestModelConfig::base_url),
           json::field("model", &TestModelConfig::model),
           json::field("timeout_ms", &TestModelConfig::timeout_ms),
           json::field("api_key_action", &TestModelConfig::api_key_action),
           json::field("api_key_value", &TestModelConfig::api_key_value)}),
      json::struct_variant<SetPolicy>(
          "set_policy", "SetPolicy",
          {json::field("approval", &SetPolicy::approval), json::field("session_id", &SetPolicy::session_id)}),
      json::struct_variant<GetModelConfig>(
          "get_model_config", "GetModelConfig",
          {json::field("id", &GetModelConfig::id), json::field("reveal", &GetModelConfig::reveal)}),
      json::struct_variant<SetModelConfig>(
          "set_model_config", "SetModelConfig",
          {json::field("id", &SetModelConfig::id), json::field("name", &SetModelConfig::name),
           json::field("base_url", &SetModelConfig::base_url), json::field("model", &SetModelConfig::model),
           json::field("temperature", &SetModelConfig::temperature),
           json::field("timeout_ms", &SetModelConfig::timeout_ms),
           json::field("api_key_action", &SetModelConfig::api_key_action).defaulted(),
           json::field("api_key_value", &SetModelConfig::api_key_value),
           json::field("models", &SetModelConfig::models), json::field("kind", &SetModelConfig::kind),
           json::field("preset", &SetModelConfig::preset),
           json::field("api_key_url", &SetModelConfig::api_key_url)}),
      json::struct_variant<Login>(
          "login", "Login",
          {json::field("username", &Login::username), json::field("password", &Login::password)}),
      json::struct_variant<Register>(
          "register", "Register",
          {json::field("username", &Register::username), json::field("password", &Register::password),
           json::field("nickname", &Register::nickname)}),
      json::unit_variant<UiConfig>("ui_config"), json::unit_variant<CurrentUser>("current_user"),
      json::struct_variant<ChangePassword>("change_password", "ChangePassword",
                                           {json::field("old_password", &ChangePassword::old_password),
                                            json::field("new_password", &ChangePassword::new_password)}),
      json::unit_variant<Logout>("logout"),
      json::struct_variant<Approve>(
          "approve", "Approve",
          {json::field("call_id", &Approve::call_id), json::field("approved", &Approve::approved),
           json::field("all", &Approve::all).defaulted(),
           json::field("session_id", &Approve::session_id).defaulted(),
           json::field("note", &Approve::note).defaulted(),
           json::field("scope", &Approve::scope).defaulted()}),
      json::struct_variant<AnswerQuestion>(
          "answer_question", "AnswerQuestion",
          {json::field("request_id", &AnswerQuestion::request_id),
           json::field("answers", &AnswerQuestion::answers),
           json::field("session_id", &AnswerQuestion::session_id).defaulted()}),
      json::struct_variant<DismissQuestion>(
          "dismiss_question", "DismissQuestion",
          {json::field("request_id", &DismissQuestion::request_id),
           json::field("session_id", &DismissQuestion::session_id).defaulted()}),
      json::struct_variant<ListPendingQuestions>(
          "list_pending_questions", "ListPendingQuestions",
          {json::field("session_id", &ListPendingQuestions::session_id)}),
      json::struct_variant<SubmitForm>(
          "submit_form", "SubmitForm",
          {json::field("request_id", &SubmitForm::request_id), json::field("payload", &SubmitForm::payload),
           json::field("session_id", &SubmitForm::session_id).defaulted()}),
      json::struct_variant<DismissForm>("dismiss_form", "DismissForm",
                                        {json::field("request_id", &DismissForm::request_id),
                                         json::field("session_id", &DismissForm::session_id).defaulted()}),
      json::struct_variant<ListPendingForms>("list_pending_forms", "ListPendingForms",
                                             {json::field("session_id", &ListPendingForms::session_id)}),
      json::struct_variant<ListPendingApprovals>(
          "list_pending_approvals", "ListPendingApprovals",
          {json::field("session_id", &ListPendingApprovals::session_id).defaulted()}),
      json::struct_variant<ListActiveSubtasks>("list_active_subtasks", "ListActiveSubtasks",
                                               {json::field("session_id", &ListActiveSubtasks::session_id)}),
      json::struct_variant<ListAgents>("list_agents", "ListAgents",
                                       {json::field("ws_root", &ListAgents::ws_root)}),
      json::struct_variant<SaveAgent>(
          "save_agent", "SaveAgent",
          {json::field("spec", &SaveAgent::spec), json::field("ws_root", &SaveAgent::ws_root)}),
      json::struct_variant<DeleteAgent>(
          "delete_agent", "DeleteAgent",
          {json::field("name", &DeleteAgent::name), json::field("ws_root", &DeleteAgent::ws_root)}),
      json::struct_variant<SetPlanMode>("set_plan_mode", "SetPlanMode",
                                        {json::field("session_id", &SetPlanMode::session_id),
                                         json::field("enabled", &SetPlanMode::enabled)}),
      json::struct_variant<ListSkillDetails>("list_skill_details", "ListSkillDetails",
                                             {json::field("session_id", &ListSkillDetails::session_id),
                                              json::field("ws_root", &ListSkillDetails::ws_root)}),
      json::struct_variant<SetSkillEnabled>(
          "set_skill_enabled", "SetSkillEnabled",
          {json::field("source", &SetSkillEnabled::source), json::field("name", &SetSkillEnabled::name),
           json::field("enabled", &SetSkillEnabled::enabled),
           json::field("session_id", &SetSkillEnabled::session_id),
           json::field("ws_root", &SetSkillEnabled::ws_root)}),
      json::struct_variant<EnableAllWorkspaceSkills>(
          "enable_all_workspace_skills", "EnableAllWorkspaceSkills",
          {json::field("session_id", &EnableAllWorkspaceSkills::session_id),
           json::field("ws_root", &EnableAllWorkspaceSkills::ws_root)}),
      json::struct_variant<DeleteSkill>(
          "delete_skill", "DeleteSkill",
          {json::field("source", &DeleteSkill::source), json::field("name", &DeleteSkill::name)}),
      json::struct_variant<ReloadSkills>("reload_skills", "ReloadSkills",
                                         {json::field("session_id", &ReloadSkills::session_id),
                                          json::field("ws_root", &ReloadSkills::ws_root)}),
      json::unit_variant<ListMcpServers>("list_mcp_servers"),
      json::struct_variant<GetMcpServer>("get_mcp_server", "GetMcpServer",
                                         {json::field("name", &GetMcpServer::name),
                                          json::field("reveal", &GetMcpServer::reveal).defaulted()}),
      json::struct_variant<AddMcpServer>(
          "add_mcp_server", "AddMcpServer",
          {json::field("name", &AddMcpServer::name), json::field("config", &AddMcpServer::config),
           json::field("ws_root", &AddMcpServer::ws_root)}),
      json::struct_variant<UpdateMcpServer>(
          "update_mcp_server", "UpdateMcpServer",
          {json::field("name", &UpdateMcpServer::name), json::field("config", &UpdateMcpServer::config),
           json::field("ws_root", &UpdateMcpServer::ws_root)}),
      json::struct_variant<RemoveMcpServer>(
          "remove_mcp_server", "RemoveMcpServer",
          {json::field("name", &RemoveMcpServer::name), json::field("ws_root", &RemoveMcpServer::ws_root)}),
      json::struct_variant<SetMcpEnabled>(
          "set_mcp_enabled", "SetMcpEnabled",
          {json::field("name", &SetMcpEnabled::name), json::field("enabled", &SetMcpEnabled::enabled),
           json::field("ws_root", &SetMcpEnabled::ws_root)}),
      json::struct_variant<WsMcpTrust>(
          "ws_mcp_trust", "WsMcpTrust",
          {json::field("ws_root", &WsMcpTrust::ws_root), json::field("digests", &WsMcpTrust::digests),
           json::field("trust", &WsMcpTrust::trust)}),
      json::unit_variant<ListWsPlugins>("list_ws_plugins"),
      json::struct_variant<WsPluginTrust>(
          "ws_plugin_trust", "WsPluginTrust",
          {json::field("ws_root", &WsPluginTrust::ws_root), json::field("digests", &WsPluginTrust::digests),
           json::field("trust", &WsPluginTrust::trust)}),
      json::struct_variant<McpConnect>("mcp_connect", "McpConnect", {json::field("name", &McpConnect::name)}),
      json::struct_variant<McpDisconnect>("mcp_disconnect", "McpDisconnect",
                                          {json::field("name", &McpDisconnect::name)}),
      json::struct_variant<TestMcpServer>(
          "test_mcp_server", "TestMcpServer",
          {json::field("name", &TestMcpServer::name), json::field("config", &TestMcpServer::config)}),
      json::struct_variant<McpAuthStart>("mcp_auth_start", "McpAuthStart",
                                         {json::field("name", &McpAuthStart::name)}),
      json::struct_variant<McpAuthCallback>(
          "mcp_auth_callback", "McpAuthCallback",
          {json::field("name", &McpAuthCallback::name), json::field("code", &McpAuthCallback::code)}),
      json::struct_variant<McpCookieLoginStart>("mcp_cookie_login_start", "McpCookieLoginStart",
                                                {json::field("name", &McpCookieLoginStart::name)}),
      json::struct_variant<McpCookieLoginCancel>("mcp_cookie_login_cancel", "McpCookieLoginCancel",
                                                 {json::field("name", &McpCookieLoginCancel::name)}),
      json::struct_variant<PluginAuthStart>("plugin_auth_start", "PluginAuthStart",
                                            {json::field("name", &PluginAuthStart::name)}),
      json::unit_variant<ListToolsSpecs>("list_tools_specs"),
      json::unit_variant<ListMemoryProjects>("list_memory_projects"),
      json::struct_variant<ListMemoryEntries>("list_memory_entries", "ListMemoryEntries",
                                              {json::field("project_key", &ListMemoryEntries::project_key)}),
      json::struct_variant<ReadMemoryEntry>("read_memory_entry", "ReadMemoryEntry",
                                            {json::field("project_key", &ReadMemoryEntry::project_key),
                                             json::field("entry_id", &ReadMemoryEntry::entry_id)}),
      json::unit_variant<ListMemoryOpenApps>("list_memory_open_apps"),
      json::unit_variant<GetMemoryAppIcons>("get_memory_app_icons"),
      json::struct_variant<OpenMemoryWith>("open_memory_with", "OpenMemoryWith",
                                           {json::field("project_key", &OpenMemoryWith::project_key),
                                            json::field("entry_id", &OpenMemoryWith::entry_id),
                                            json::field("app_id", &OpenMemoryWith::app_id)}),
      json::unit_variant<GetMemoryConfig>("get_memory_config"),
      json::struct_variant<SetMemoryConfig>("set_memory_config", "SetMemoryConfig",
                                            {json::field("enabled", &SetMemoryConfig::enabled)}),
      json::struct_variant<ListMarketEntries>(
          "list_market_entries", "ListMarketEntries",
          {json::field("refresh", &ListMarketEntries::refresh).defaulted()}),
      json::struct_variant<InstallMarketEntry>(
          "install_market_entry", "InstallMarketEntry",
          {json::field("market", &InstallMarketEntry::market),
           json::field("entry_type", &InstallMarketEntry::entry_type),
           json::field("name", &InstallMarketEntry::name),
           json::field("inputs", &InstallMarketEntry::inputs).defaulted(),
           json::field("expected_digest", &InstallMarketEntry::expected_digest)}),
      json::struct_variant<UninstallMarketEntry>(
          "uninstall_market_entry", "UninstallMarketEntry",
          {json::field("entry_type", &UninstallMarketEntry::entry_type),
           json::field("name", &UninstallMarketEntry::name)}),
      json::struct_variant<SetMarketEntryHidden>(
          "set_market_entry_hidden", "SetMarketEntryHidden",
          {json::field("entry_type", &SetMarketEntryHidden::entry_type),
           json::field("name", &SetMarketEntryHidden::name),
           json::field("hide", &SetMarketEntryHidden::hide)}),
      json::struct_variant<AddMarketSource>(
          "add_market_source", "AddMarketSource",
          {json::field("id", &AddMarketSource::id), json::field("url", &AddMarketSource::url)}),
      json::struct_variant<RemoveMarketSource>("remove_market_source", "RemoveMarketSource",
                                               {json::field("id", &RemoveMarketSource::id)}),
      json::struct_variant<SetMarketPluginEnabled>(
          "set_market_plugin_enabled", "SetMarketPluginEnabled",
          {json::field("name", &SetMarketPluginEnabled::name),
           json::field("enabled", &SetMarketPluginEnabled::enabled)}),
      json::unit_variant<ListMarketPlugins>("list_market_plugins"),
      json::struct_variant<GetPluginConfig>("get_plugin_config", "GetPluginConfig",
                                            {json::field("name", &GetPluginConfig::name)}),
      json::struct_variant<SetPluginConfig>(
          "set_plugin_config", "SetPluginConfig",
          {json::field("name", &SetPluginConfig::name), json::field("values", &SetPluginConfig::values)}),
      json::unit_variant<ListPluginHooks>("list_plugin_hooks"),
      json::unit_variant<PickPluginPackage>("pick_plugin_package"),
      json::struct_variant<ImportPluginPreview>("import_plugin_preview", "ImportPluginPreview",
                                                {json::field("path", &ImportPluginPreview::path)}),
      json::struct_variant<ImportPluginApply>(
          "import_plugin_apply", "ImportPluginApply",
          {json::field("path", &ImportPluginApply::path),
           json::field("inputs", &ImportPluginApply::inputs).defaulted(),
           json::field("expected_digest", &ImportPluginApply::expected_digest)}),
      json::unit_variant<PickExpertPackage>("pick_expert_package"),
      json::struct_variant<ImportExpertPreview>("import_expert_preview", "ImportExpertPreview",
                                                {json::field("path", &ImportExpertPreview::path)}),
      json::struct_variant<ImportExpertApply>(
          "import_expert_apply", "ImportExpertApply",
          {json::field("path", &ImportExpertApply::path),
           json::field("inputs", &ImportExpertApply::inputs).defaulted(),
           json::field("expected_digest", &ImportExpertApply::expected_digest)}),
      json::unit_variant<ListExperts>("list_experts"),
      json::struct_variant<GetExpert>("get_expert", "GetExpert", {json::field("id", &GetExpert::id)}),
      json::struct_variant<SaveExpert>(
          "save_expert", "SaveExpert",
          {json::field("profile", &SaveExpert::profile), json::field("ws_root", &SaveExpert::ws_root)}),
      json::struct_variant<RemoveExpert>(
          "remove_expert", "RemoveExpert",
          {json::field("id", &RemoveExpert::id), json::field("ws_root", &RemoveExpert::ws_root)}),
      json::struct_variant<DuplicateExpert>("duplicate_expert", "DuplicateExpert",
                                            {json::field("id", &DuplicateExpert::id)}),
      json::struct_variant<ExpertReadiness>("expert_readiness", "ExpertReadiness",
                                            {json::field("id", &ExpertReadiness::id)}),
      json::struct_variant<ExportExpert>("export_expert", "ExportExpert",
                                         {json::field("id", &ExportExpert::id)}),
      json::struct_variant<ImportExpert>("import_expert", "ImportExpert",
                                         {json::field("bundle", &ImportExpert::bundle),
                                          json::field("overwrite", &ImportExpert::overwrite).defaulted()}),
      json::unit_variant<ListTeams>("list_teams"),
      json::struct_variant<GetTeam>(
          "get_team", "GetTeam",
          {json::field("id", &GetTeam::id), json::field("ws_root", &GetTeam::ws_root)}),
      json::struct_variant<RemoveTeam>(
          "remove_team", "RemoveTeam",
          {json::field("id", &RemoveTeam::id), json::field("ws_root", &RemoveTeam::ws_root)}),
      json::struct_variant<DuplicateTeam>(
          "duplicate_team", "DuplicateTeam",
          {json::field("id", &DuplicateTeam::id), json::field("ws_root", &DuplicateTeam::ws_root)}),
      json::struct_variant<TeamReadiness>(
          "team_readiness", "TeamReadiness",
          {json::field("id", &TeamReadiness::id), json::field("ws_root", &TeamReadiness::ws_root)}),
      json::struct_variant<ExportTeam>("export_team", "ExportTeam", {json::field("id", &ExportTeam::id)}),
      json::struct_variant<ImportTeam>("import_team", "ImportTeam",
                                       {json::field("bundle", &ImportTeam::bundle),
                                        json::field("overwrite", &ImportTeam::overwrite).defaulted()}),
      json::struct_variant<ListWorkspaceDir>("list_workspace_dir", "ListWorkspaceDir",
                                             {json::field("workspace_id", &ListWorkspaceDir::workspace_id),
                                              json::field("path", &ListWorkspaceDir::path)}),
      json::struct_variant<RevealWorkspacePath>(
          "reveal_workspace_path", "RevealWorkspacePath",
          {json::field("workspace_id", &RevealWorkspacePath::workspace_id),
           json::field("path", &RevealWorkspacePath::path)}),
      json::struct_variant<ReadWorkspaceFile>(
          "read_workspace_file", "ReadWorkspaceFile",
          {json::field("workspace_id", &ReadWorkspaceFile::workspace_id),
           json::field("path", &ReadWorkspaceFile::path), json::field("mode", &ReadWorkspaceFile::mode)}),
      // Added after the commands whose places in the table callers know.
      json::unit_variant<GetPolicy>("get_policy"));
  return spec;
}

std::string_view app_command_name(std::size_t index) {
  return json_spec(std::type_identity<AppRequest>{}).tag_values.at(index);
}

base::JsonResult<AppRequest> parse_app_request(std::string_view text) {
  return json::parse_text<AppRequest>(text);
}

}  // namespace agent::app::protocol
