// The parameters of the workbench's requests, one record per command that carries any, in the
// order of the command table; the commands without parameters are empty records. Fields stand in
// declaration order, which is also the order of a request's array form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/hooks/hooks_config.hpp"
#include "agent/app/personas/expert_profile.hpp"
#include "agent/core/agent_profiles.hpp"
#include "base/json_fwd.hpp"

namespace agent::app::protocol {

using base::Json;

// Field order is part of the request format: a field inserted before persona would shift the later
// positions of the array form.
struct CreateSession {
  std::string id;
  std::optional<std::string> persona;
  // "user" or "workspace": the layer of the persona the user picked (a workspace's expert or team
  // shadows the user's of the same id); absent, the workspace's first.
  std::optional<std::string> persona_layer;
};
struct Send {
  std::string session_id;
  std::string text;
};
// In array form ["s1", 50, 200] reads as session "s1", limit 50 and before 200. Either number can
// be absent, which is distinct from 0.
struct GetEvents {
  std::string session_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> before;
};
// Even an empty record is a type of its own, because the handler is chosen by the command's type.
struct ListSessions {};
struct OpenAssistantSession {};
struct ListWorkspaces {};
struct CreateWorkspace {
  std::string name;
};
struct AddLocalWorkspace {
  std::string path;
  std::optional<std::string> name;
};
struct PickLocalDirectory {};
struct RemoveWorkspace {
  std::string id;
};
struct OpenWorkspaceFolder {
  std::string id;
};
// An absent id stays distinguishable from an empty one.
struct SelectWorkspace {
  std::optional<std::string> id;
};
struct SearchWorkspaceFiles {
  std::string query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> session_id;
};
struct ListSlash {
  std::optional<std::string> session_id;
};
struct CommandsList {
  std::optional<std::string> session_id;
  std::optional<std::string> ws_root;
};
// skills is a plain list, so an omitted list and an empty one look the same here, unlike
// argument_hint and ws_root, where absence can be seen.
struct CommandsSave {
  std::string name;
  std::string description;
  std::optional<std::string> argument_hint;
  std::vector<std::string> skills;
  bool disable_noninteractive = false;
  std::string body;
  std::optional<std::string> ws_root;
};
struct CommandsDelete {
  std::string name;
};
// Names its target by path, where CommandsDelete goes by name. enabled is the wanted state, not a
// flip.
struct CommandsToggle {
  std::string path;
  bool enabled = false;
};
struct HooksGet {};
struct HooksSave {
  // One minute unless the request gives another value.
  std::uint64_t timeout_ms = 60000;
  std::vector<HookRow> hooks;
  std::optional<std::string> ws_root;
};
struct HooksWsTrust {
  std::string ws_root;
  // False unless set, so a record filled only in part does not express trust.
  bool trust = false;
  std::optional<std::string> digest;  // of the hooks shown, from hooks_get
};
struct Compact {
  std::string session_id;
  std::optional<std::string> focus;
};
struct GetContextUsage {
  std::string session_id;
};
struct CancelSession {
  std::string session_id;
};
struct TurnActive {
  std::string session_id;
};
struct DeleteSession {
  std::string session_id;
};
struct SetSessionTitle {
  std::string session_id;
  std::string title;
};
// Unlike in CreateSession, the persona is mandatory here; only its layer can be left out.
struct SetSessionPersona {
  std::string session_id;
  std::string persona;
  std::optional<std::string> persona_layer;  // as for CreateSession
};
struct GetSessionPersona {
  std::string session_id;
};
struct GetSessionPath {
  std::string session_id;
};
struct ReadAttachment {
  std::string session_id;
  std::string path;
};
struct ListModels {};
struct SetModel {
  std::string model;
  std::optional<std::string> provider_id;
  std::optional<std::string> thought_level;
};
struct ListProviders {};
struct DeleteProvider {
  std::string id;
};
struct SetActiveProvider {
  std::string id;
};
struct ListProviderPresets {};
// Every field can be absent, including api_key_action, which has no default here, while
// SetModelConfig starts it at "keep".
struct TestModelConfig {
  std::optional<std::string> id;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> api_key_action;
  std::optional<std::string> api_key_value;
};
struct SetPolicy {
  std::string approval;
  std::optional<std::string> session_id;
};
struct GetPolicy {};
// reveal has three states: absent, false and true.
struct GetModelConfig {
  std::optional<std::string> id;
  std::optional<bool> reveal;
};
// Only base_url and api_key_action are always present. For the optional fields absence differs
// from a zero or empty value: a temperature of 0 is a given temperature, and models holding JSON
// null is not the same as no models.
struct SetModelConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string base_url;
  std::optional<std::string> model;
  std::optional<float> temperature;
  std::optional<std::uint64_t> timeout_ms;
  std::string api_key_action = "keep";
  std::optional<std::string> api_key_value;
  std::optional<Json> models;
  std::optional<std::string> kind;
  std::optional<std::string> preset;
  std::optional<std::string> api_key_url;
};
struct Login {
  std::string username;
  std::string password;
};
struct Register {
  std::string username;
  std::string password;
  std::optional<std::string> nickname;
};
struct UiConfig {};
struct CurrentUser {};
struct ChangePassword {
  std::string old_password;
  std::string new_password;
};
struct Logout {};
// approved and all both start as false, so a record in which neither was set does not approve
// anything.
struct Approve {
  std::string call_id;
  bool approved = false;
  bool all = false;
  std::string session_id;
  std::string note;
  std::string scope;
};
struct AnswerQuestion {
  std::string request_id;
  // Two levels, so one inner list can hold several texts or none, as in [["a","b"],[]]; the
  // position of an inner list has to be kept even when it is empty.
  std::vector<std::vector<std::string>> answers;
  std::string session_id;
};
struct DismissQuestion {
  std::string request_id;
  std::string session_id;
};
struct ListPendingQuestions {
  std::optional<std::string> session_id;
};
struct SubmitForm {
  std::string request_id;
  // Any JSON value fits; it is null until filled.
  Json payload;
  std::string session_id;
};
struct DismissForm {
  std::string request_id;
  std::string session_id;
};
struct ListPendingForms {
  std::optional<std::string> session_id;
};
// The session is required here, while the lists of pending questions and forms can be asked for
// without one.
struct ListPendingApprovals {
  std::string session_id;
};
struct ListActiveSubtasks {
  std::string session_id;
};
struct ListAgents {
  std::optional<std::string> ws_root;
};
struct SaveAgent {
  AgentSpec spec;
  std::optional<std::string> ws_root;
};
struct DeleteAgent {
  std::string name;
  std::optional<std::string> ws_root;
};
struct SetPlanMode {
  std::string session_id;
  bool enabled = false;
};
struct ListSkillDetails {
  std::optional<std::string> session_id;
  std::optional<std::string> ws_root;
};
// source and name together pick the skill, as in DeleteSkill; a name alone is not all the request
// gives.
struct SetSkillEnabled {
  std::string source;
  std::string name;
  bool enabled = false;
  std::optional<std::string> session_id;
  std::optional<std::string> ws_root;
};
struct EnableAllWorkspaceSkills {
  std::optional<std::string> session_id;
  std::optional<std::string> ws_root;
};
struct DeleteSkill {
  std::string source;
  std::string name;
};
struct ReloadSkills {
  std::optional<std::string> session_id;
  std::optional<std::string> ws_root;
};
// A connector's configuration as the request holds it: its objects keep a member given twice, so
// that decoding it refuses the repetition ("duplicate field `type`") as the stored file's reading
// does, never taking the later one.
struct ConnectorConfig {
  Json content;
  ConnectorConfig() = default;
  // Implicit, so a JSON value can be given where a configuration is expected. Use parentheses with
  // a ready value: braces prefer the list constructor below, which would wrap an object in an
  // array of one element.
  ConnectorConfig(Json value) : content(std::move(value)) {}  // NOLINT: a configuration is a value
  // Lets a configuration be written as a braced literal under the JSON library's rules: {{"type",
  // "x"}} becomes an object because each element is a pair starting with a string.
  ConnectorConfig(std::initializer_list<nlohmann::detail::json_ref<Json>> init) : content(init) {}
  bool operator==(const ConnectorConfig&) const = default;
};
// The argument carries only the type, which gives ConnectorConfig a decoding of its own, apart
// from that of a plain JSON value.
const base::json::ValueOps& json_spec(std::type_identity<ConnectorConfig>);

struct ListMcpServers {};
struct GetMcpServer {
  std::string name;
  bool reveal = false;
};
struct AddMcpServer {
  std::string name;
  ConnectorConfig config;
  std::optional<std::string> ws_root;
};
// Has the same fields as AddMcpServer but must remain a separate type, since the type alone tells
// the two commands apart.
struct UpdateMcpServer {
  std::string name;
  ConnectorConfig config;
  std::optional<std::string> ws_root;
};
struct RemoveMcpServer {
  std::string name;
  std::optional<std::string> ws_root;
};
struct SetMcpEnabled {
  std::string name;
  bool enabled = false;
  std::optional<std::string> ws_root;
};
struct WsMcpTrust {
  std::string ws_root;
  // A list of digests, where HooksWsTrust carries a single optional one.
  std::vector<std::string> digests;
  bool trust = false;
};
struct ListWsPlugins {};
struct WsPluginTrust {
  std::string ws_root;
  std::vector<std::string> digests;
  bool trust = false;
};
struct McpConnect {
  std::string name;
};
struct McpDisconnect {
  std::string name;
};
// The configuration travels with the request and the name can be absent, so a connector without a
// name can be described too.
struct TestMcpServer {
  std::optional<std::string> name;
  ConnectorConfig config;
};
struct McpAuthStart {
  std::string name;
};
struct McpAuthCallback {
  std::string name;
  std::string code;
};
struct McpCookieLoginStart {
  std::string name;
};
struct McpCookieLoginCancel {
  std::string name;
};
struct PluginAuthStart {
  std::string name;
};
struct ListToolsSpecs {};
struct ListMemoryProjects {};
struct ListMemoryEntries {
  std::string project_key;
};
struct ReadMemoryEntry {
  std::string project_key;
  std::string entry_id;
};
struct ListMemoryOpenApps {};
struct GetMemoryAppIcons {};
struct OpenMemoryWith {
  std::string project_key;
  std::string entry_id;
  std::string app_id;
};
struct GetMemoryConfig {};
struct SetMemoryConfig {
  bool enabled = false;
};
// This record and ImportTeam bound the index range of PendingMarketCommand, so a command placed
// between them in the table falls into that range.
struct ListMarketEntries {
  bool refresh = false;
};
struct InstallMarketEntry {
  std::string market;
  std::string entry_type;
  std::string name;
  // A map holds one value for each key and iterates in key order, whatever order the request used.
  std::map<std::string, std::string> inputs;
  std::optional<std::string> expected_digest;
};
struct UninstallMarketEntry {
  std::string entry_type;
  std::string name;
};
struct SetMarketEntryHidden {
  std::string entry_type;
  std::string name;
  bool hide = false;
};
struct AddMarketSource {
  std::string id;
  std::string url;
};
struct RemoveMarketSource {
  std::string id;
};
// enabled is the wanted state: sending the same value twice switches no connectors the second
// time.
struct SetMarketPluginEnabled {
  std::string name;
  bool enabled = false;
};
struct ListMarketPlugins {};
struct GetPluginConfig {
  std::string name;
};
struct SetPluginConfig {
  std::string name;
  // Handed whole to set_plugin_config, with no check of the keys in the handler.
  std::map<std::string, std::string> values;
};
struct ListPluginHooks {};
struct PickPluginPackage {};
struct ImportPluginPreview {
  std::string path;
};
struct ImportPluginApply {
  std::string path;
  std::map<std::string, std::string> inputs;
  std::optional<std::string> expected_digest;
};
struct PickExpertPackage {};
struct ImportExpertPreview {
  std::string path;
};
struct ImportExpertApply {
  std::string path;
  std::map<std::string, std::string> inputs;
  std::optional<std::string> expected_digest;
};
struct ListExperts {};
struct GetExpert {
  std::string id;
};
// Has no id beside the profile; the workspace reply takes "saved" from profile.id.
struct SaveExpert {
  ExpertProfile profile;
  std::optional<std::string> ws_root;
};
struct RemoveExpert {
  std::string id;
  std::optional<std::string> ws_root;
};
struct DuplicateExpert {
  std::string id;
};
struct ExpertReadiness {
  std::string id;
};
struct ExportExpert {
  std::string id;
};
// The handler takes this record by rvalue reference, which spares a copy of the bundle. overwrite
// stays false unless the request asks for it.
struct ImportExpert {
  Json bundle;
  bool overwrite = false;
};
struct ListTeams {};
struct GetTeam {
  std::string id;
  std::optional<std::string> ws_root;
};
struct RemoveTeam {
  std::string id;
  std::optional<std::string> ws_root;
};
// Carries a workspace root, which DuplicateExpert does not.
struct DuplicateTeam {
  std::string id;
  std::optional<std::string> ws_root;
};
struct TeamReadiness {
  std::string id;
  std::optional<std::string> ws_root;
};
// Without a workspace root, export_team gets nothing but the id.
struct ExportTeam {
  std::string id;
};
struct ImportTeam {
  Json bundle;
  bool overwrite = false;
};
// These last three stand apart from the other workspace records and name the workspace as
// workspace_id, not id. The path can be absent here and in RevealWorkspacePath, but
// ReadWorkspaceFile requires it.
struct ListWorkspaceDir {
  std::string workspace_id;
  std::optional<std::string> path;
};
struct RevealWorkspacePath {
  std::string workspace_id;
  std::optional<std::string> path;
};
struct ReadWorkspaceFile {
  std::string workspace_id;
  std::string path;
  std::optional<std::string> mode;
};

}  // namespace agent::app::protocol
