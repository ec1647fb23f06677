#include "agent/app/hooks/hooks_config.hpp"

#include "agent/app/hooks/runnable_hook.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<HookRow>) {
  static const json::RecordSpec spec =
      json::record<HookRow>("HookRow", {
                                           json::field("event", &HookRow::event),
                                           json::field("matcher", &HookRow::matcher).defaulted(),
                                           json::field("type", &HookRow::type),
                                           json::field("command", &HookRow::command),
                                           json::field("args", &HookRow::args).defaulted(),
                                           json::field("timeoutMs", &HookRow::timeout_ms),
                                       });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<HooksConfig>) {
  static const json::RecordSpec spec = json::record<HooksConfig>(
      "HooksConfig", {
                         json::field("timeoutMs", &HooksConfig::timeout_ms).defaulted(),
                         json::field("hooks", &HooksConfig::hooks).defaulted(),
                     });
  return spec;
}

base::JsonResult<HooksConfig> decode_hooks_config(base::ByteView bytes) {
  return json::parse_bytes<HooksConfig>(bytes);
}

std::string serialize_hooks_config(const HooksConfig& config) {
  return json::encode(config, base::JsonLayout::Pretty);
}

base::Json hook_row_to_value(const HookRow& row) { return json::to_value(row); }

base::Status validate_hook_rows(const std::vector<HookRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HookRow& row = rows[i];
    const std::string number = std::to_string(i + 1);
    if (!is_hook_event(row.event))
      return base::fail("第 " + number + " 条钩子的事件「" + row.event + "」不在支持范围",
                        base::ErrorKind::InvalidInput);
    if (row.type != "command" && row.type != "process")
      return base::fail("第 " + number + " 条钩子的类型只能是命令（command）或进程（process）",
                        base::ErrorKind::InvalidInput);
    if (base::trim_unicode_space(row.command).empty())
      return base::fail("第 " + number + " 条钩子缺少要执行的命令", base::ErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace agent::app
