// One workbench request decoded: the command, identified by its index in the command table (the
// alternative of the variant), with its parameters. A request is a JSON object whose member "cmd"
// names the command and whose other members are its parameters, or an array whose first element is
// the name and whose further elements are the parameters in declaration order.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "agent/app/protocol/request_params.hpp"
#include "base/json_error.hpp"

namespace agent::app::protocol {

using AppRequestVariant = std::variant<
    CreateSession, Send, GetEvents, ListSessions, OpenAssistantSession, ListWorkspaces, CreateWorkspace,
    AddLocalWorkspace, PickLocalDirectory, RemoveWorkspace, OpenWorkspaceFolder, SelectWorkspace,
    SearchWorkspaceFiles, ListSlash, CommandsList, CommandsSave, CommandsDelete, CommandsToggle, HooksGet,
    HooksSave, HooksWsTrust, Compact, GetContextUsage, CancelSession, TurnActive, DeleteSession,
    SetSessionTitle, SetSessionPersona, GetSessionPersona, GetSessionPath, ReadAttachment, ListModels,
    SetModel, ListProviders, DeleteProvider, SetActiveProvider, ListProviderPresets, TestModelConfig,
    SetPolicy, GetModelConfig, SetModelConfig, Login, Register, UiConfig, CurrentUser, ChangePassword, Logout,
    Approve, AnswerQuestion, DismissQuestion, ListPendingQuestions, SubmitForm, DismissForm, ListPendingForms,
    ListPendingApprovals, ListActiveSubtasks, ListAgents, SaveAgent, DeleteAgent, SetPlanMode,
    ListSkillDetails, SetSkillEnabled, EnableAllWorkspaceSkills, DeleteSkill, ReloadSkills, ListMcpServers,
    GetMcpServer, AddMcpServer, UpdateMcpServer, RemoveMcpServer, SetMcpEnabled, WsMcpTrust, ListWsPlugins,
    WsPluginTrust, McpConnect, McpDisconnect, TestMcpServer, McpAuthStart, McpAuthCallback,
    McpCookieLoginStart, McpCookieLoginCancel, PluginAuthStart, ListToolsSpecs, ListMemoryProjects,
    ListMemoryEntries, ReadMemoryEntry, ListMemoryOpenApps, GetMemoryAppIcons, OpenMemoryWith,
    GetMemoryConfig, SetMemoryConfig, ListMarketEntries, InstallMarketEntry, UninstallMarketEntry,
    SetMarketEntryHidden, AddMarketSource, RemoveMarketSource, SetMarketPluginEnabled, ListMarketPlugins,
    GetPluginConfig, SetPluginConfig, ListPluginHooks, PickPluginPackage, ImportPluginPreview,
    ImportPluginApply, PickExpertPackage, ImportExpertPreview, ImportExpertApply, ListExperts, GetExpert,
    SaveExpert, RemoveExpert, DuplicateExpert, ExpertReadiness, ExportExpert, ImportExpert, ListTeams,
    GetTeam, RemoveTeam, DuplicateTeam, TeamReadiness, ExportTeam, ImportTeam, ListWorkspaceDir,
    RevealWorkspacePath, ReadWorkspaceFile, GetPolicy>;

struct AppRequest : AppRequestVariant {
  using AppRequestVariant::AppRequestVariant;
  // Moving and destroying a request go through every command's parameters, which costs each unit
  // that passes a request on many seconds to compile: they are compiled once, with the decoder.
  AppRequest() = default;
  AppRequest(const AppRequest& other) = default;
  AppRequest(AppRequest&& other) noexcept(std::is_nothrow_move_constructible_v<AppRequestVariant>);
  AppRequest& operator=(const AppRequest& other) = default;
  AppRequest& operator=(AppRequest&& other) = default;
  ~AppRequest();

  // The command's index in the table; the dispatcher routes by it.
  std::size_t command() const { return index(); }
};

inline constexpr std::size_t kAppCommandCount = std::variant_size_v<AppRequestVariant>;

// The command table as data: every command's "cmd" name, variant name and fields, in table order.
const base::json::TaggedEnumSpec& json_spec(std::type_identity<AppRequest>);

// The "cmd" name of the command at `index` (below kAppCommandCount).
std::string_view app_command_name(std::size_t index);

// The whole request text to a command, or the first decoding error: the reader's own errors and
// those of the envelope carry the position where reading stopped, parameter errors none. Arrays
// and objects nest at most 127 levels, the request itself counted.
base::JsonResult<AppRequest> parse_app_request(std::string_view text);

}  // namespace agent::app::protocol
