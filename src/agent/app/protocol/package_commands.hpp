// The package import commands: picking a plug-in or expert package in the host's file dialog,
// previewing a package without writing anything, and installing it as an entry of market "local".
// Failures are bad_request with the reader's or the installer's own text; without a market the
// previews and applies answer "市场功能未就绪，请重启应用". A cancelled dialog answers
// {"picked": null}; a dialog that answers an error fails with its text, and a picking task that
// cannot run or ends abnormally with "插件包选择任务失败：" or "专家包选择任务失败：" and the reason.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, PickPluginPackage command);
CommandResult handle_command(AgentApp& app, ImportPluginPreview command);
CommandResult handle_command(AgentApp& app, ImportPluginApply command);
CommandResult handle_command(AgentApp& app, PickExpertPackage command);
CommandResult handle_command(AgentApp& app, ImportExpertPreview command);
CommandResult handle_command(AgentApp& app, ImportExpertApply command);

}  // namespace agent::app::protocol
