// The answer of a request whose file or folder picker ran as a task of its own: whatever the task
// answered passes through unchanged; a task that itself failed (it ended abnormally, was cancelled,
// or the dialog could not be shown) becomes bad_request with the picker's fixed prefix.
#pragma once

#include <expected>
#include <string>

#include "agent/app/core/app_reply.hpp"
#include "base/json_fwd.hpp"

namespace agent::app::protocol {

enum class PickerTask { LocalDirectory, PluginPackage, ExpertPackage };

// "文件夹选择任务失败：", "插件包选择任务失败：", "专家包选择任务失败：".
const char* picker_task_prefix(PickerTask task);

// The task's own answer, or bad_request prefix + the task failure's text.
AppResult<base::Json> picker_task_error(PickerTask task,
                                        std::expected<AppResult<base::Json>, std::string> outcome);

}  // namespace agent::app::protocol
