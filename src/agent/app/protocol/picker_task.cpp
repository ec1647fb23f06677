/*
 * Unwraps a picker task's two-layer outcome, adding a prefix only when the task itself failed.
 */
#include "agent/app/protocol/picker_task.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace agent::app::protocol {

const char* picker_task_prefix(PickerTask task) {
  switch (task) {
    case PickerTask::LocalDirectory:
      return "文件夹选择任务失败：";
    case PickerTask::PluginPackage:
      return "插件包选择任务失败：";
    case PickerTask::ExpertPackage:
      return "专家包选择任务失败：";
  }
  return "";
}

AppResult<base::Json> picker_task_error(PickerTask task,
                                        std::expected<AppResult<base::Json>, std::string> outcome) {
  // An error the dialog answered sits in the inner result, so it leaves here with its own kind and
  // text, unprefixed.
  if (outcome) return std::move(*outcome);
  return std::unexpected(AppError{AppErrorKind::BadRequest, picker_task_prefix(task) + outcome.error()});
}

}  // namespace agent::app::protocol
