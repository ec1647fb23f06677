/*
 * Lets the user pick a plug-in or expert package, previews it and applies it. Both pick commands
 * share one coroutine that runs a given dialog and sorts its outcomes. The expert commands first
 * load the market's catalogue, then run the import through blocking_command with that catalogue
 * moved into the work. The plug-in commands need no catalogue and go straight to the import.
 */
#include "agent/app/protocol/package_commands.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/package_import_apply.hpp"
#include "agent/app/protocol/market_commands.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "base/exception_text.hpp"

namespace agent::app::protocol {

namespace package_commands_detail {

using PickDialog = boost::asio::awaitable<base::Result<std::optional<std::string>>> (*)(FileDialogHost&);

// The host is held by value so that it outlives the open dialog. The failure text is only a view
// that is read after the suspension, so callers must pass text that lives on, as the literals
// below do.
CommandResult pick_package(std::shared_ptr<FileDialogHost> dialogs, PickDialog pick,
                           std::string_view failure) {
  // The prefix tells of a picking task that could not run or ended abnormally; a dialog that
  // answers with an error is answered with its own text.
  if (!dialogs) co_return std::unexpected(bad_request_error(std::string(failure) + "文件对话框不可用"));
  // Stays empty when the dialog throws, which separates an abnormal end from a dialog that
  // returned an error of its own.
  std::optional<base::Result<std::optional<std::string>>> outcome;
  std::string crashed;
  try {
    boost::asio::awaitable<base::Result<std::optional<std::string>>> picking = pick(*dialogs);
    outcome.emplace(co_await std::move(picking));
  } catch (const std::exception& error) {
    crashed = base::exception_text(error);
  }
  if (!outcome) co_return std::unexpected(bad_request_error(std::string(failure) + crashed));
  base::Result<std::optional<std::string>>& picked = *outcome;
  if (!picked) co_return std::unexpected(bad_request_error(picked.error().text()));
  Json out = Json::object();
  // The inner optional is empty when no path was chosen: the answer then holds null under
  // "picked", otherwise the path as text.
  out["picked"] = *picked ? Json(**picked) : Json(nullptr);
  co_return out;
}

// Turns the importer's plain-text failure into a bad-request error and passes its JSON on
// unchanged.
AppResult<Json> from_installer(std::expected<Json, std::string> result) {
  if (!result) return std::unexpected(bad_request_error(std::move(result.error())));
  return std::move(*result);
}

}  // namespace package_commands_detail

using namespace package_commands_detail;

CommandResult handle_command(AgentApp& app, PickPluginPackage) {
  return pick_package(app.dialogs, &pick_plugin_package_dialog, "插件包选择任务失败：");
}

CommandResult handle_command(AgentApp& app, PickExpertPackage) {
  return pick_package(app.dialogs, &pick_expert_package_dialog, "专家包选择任务失败：");
}

CommandResult handle_command(AgentApp& app, ImportPluginPreview command) {
  return blocking_command(
      app, [&app, command = std::move(command)] { return import_plugin_preview(app.market, command.path); });
}

CommandResult handle_command(AgentApp& app, ImportExpertPreview command) {
  auto access = market_access(app);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const std::shared_ptr<Market> market = std::move(access->market);
  const std::shared_ptr<net::HttpClient> http = std::move(access->http);
  // The catalogue the apply installs the package's connector dependencies from: the preview shows
  // what each of them runs.
  boost::asio::awaitable<LoadedMarketIndex> loading = load_market_index(*market, *http, false);
  LoadedMarketIndex index = co_await std::move(loading);
  // The work owns the market, the command and the catalogue through its captures, so it borrows
  // none of this coroutine's locals. The handler is itself a coroutine and therefore awaits the
  // work instead of returning it.
  CommandResult previewing =
      blocking_command(app, [market, command = std::move(command), index = std::move(index)] {
        return import_expert_preview(market, command.path, index.entries);
      });
  AppResult<Json> previewed = co_await std::move(previewing);
  co_return previewed;
}

CommandResult handle_command(AgentApp& app, ImportPluginApply command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    // Looked up inside the work; this local owner keeps the market alive until the import returns.
    auto market = market_or_err(app.market);
    if (!market) return std::unexpected(std::move(market.error()));
    return from_installer(import_plugin_apply(**market, command.path, command.inputs, command.expected_digest));
  });
}

CommandResult handle_command(AgentApp& app, ImportExpertApply command) {
  auto access = market_access(app);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const std::shared_ptr<Market> market = std::move(access->market);
  const std::shared_ptr<net::HttpClient> http = std::move(access->http);
  // The catalogue the package's connector dependencies are installed from.
  boost::asio::awaitable<LoadedMarketIndex> loading = load_market_index(*market, *http, false);
  // The catalogue is loaded anew here, not carried over from the preview. It is complete before
  // the import starts, so the blocking part receives finished entries.
  LoadedMarketIndex index = co_await std::move(loading);
  CommandResult applying = blocking_command(
      app, [market, command = std::move(command), index = std::move(index)]() -> AppResult<Json> {
        // The digest from the command goes to the importer together with the path and inputs; a
        // refusal comes back as text and is wrapped like the plug-in's.
        return from_installer(import_expert_apply(*market, command.path, command.inputs, index.entries,
                                                  command.expected_digest));
      });
  AppResult<Json> applied = co_await std::move(applying);
  co_return applied;
}

}  // namespace agent::app::protocol
