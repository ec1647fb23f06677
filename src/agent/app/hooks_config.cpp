#include "agent/app/hooks_config.hpp"

#include "base/json_record.hpp"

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

}  // namespace agent::app
