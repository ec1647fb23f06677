#include "app/agent_host/workbench_config.hpp"

#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/stored_file.hpp"

#ifndef TILVARON_PORTAL_BASE_URL
#define TILVARON_PORTAL_BASE_URL "https://portal.quorvel.io"
#endif

namespace app::agent_host {

std::string_view default_portal_base_url() { return TILVARON_PORTAL_BASE_URL; }

WorkbenchConfig default_workbench_config() {
  WorkbenchConfig config;
  config.portalBaseUrl = std::string(default_portal_base_url());
  return config;
}

const base::json::RecordSpec& json_spec(std::type_identity<ZelModelCfg>) {
  namespace json = base::json;
  using M = ZelModelCfg;
  static const json::RecordSpec spec = json::record<M>("ZelModelCfg",
                                                       {
                                                           json::field("mode", &M::mode),
                                                           json::field("baseUrl", &M::baseUrl),
                                                           json::field("apiKey", &M::apiKey),
                                                           json::field("name", &M::name),
                                                       })
                                           .defaulted();
  return spec;
}

const base::json::RecordSpec& json_spec(std::type_identity<WorkbenchConfig>) {
  namespace json = base::json;
  using C = WorkbenchConfig;
  static const json::RecordSpec spec = json::record<C>("ZelCfg",
                                                       {
                                                           json::field("enabled", &C::enabled),
                                                           json::field("autostart", &C::autostart),
                                                           json::field("login", &C::login),
                                                           json::field("portalBaseUrl", &C::portalBaseUrl),
                                                           json::field("shim", &C::shim),
                                                           json::field("hideRail", &C::hideRail),
                                                           json::field("uiDir", &C::uiDir),
                                                           json::field("dataDir", &C::dataDir),
                                                           json::field("workdir", &C::workdir),
                                                           json::field("port", &C::port),
                                                           json::field("token", &C::token),
                                                           json::field("model", &C::model),
                                                           json::field("im", &C::im),
                                                       })
                                           .defaulted(&default_workbench_config);
  return spec;
}

base::JsonResult<WorkbenchConfig> decode_workbench_config(base::JsonReader& reader) {
  return base::json::decode<WorkbenchConfig>(reader);
}

base::JsonResult<WorkbenchConfig> parse_workbench_config(std::string_view text) {
  return base::json::parse_text<WorkbenchConfig>(text);
}

base::JsonResult<WorkbenchConfig> decode_workbench_config_value(const base::Json& value) {
  return base::json::decode_value<WorkbenchConfig>(value);
}

std::string workbench_config_stored_text(const WorkbenchConfig& config) {
  std::string text = base::json::encode(config, base::JsonLayout::Pretty);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string workbench_config_compact_text(const WorkbenchConfig& config) {
  return base::json::encode(config, base::JsonLayout::Compact);
}

WorkbenchConfig load_workbench_config(const DataDirFn& data_dir) {
  auto dir = data_dir();
  if (!dir) return default_workbench_config();
  // A FIFO, a device or a folder in the file's place reads as a damaged file: the defaults.
  auto file = base::read_stored_file(*dir / kWorkbenchConfigFileName);
  if (!file || !*file) return default_workbench_config();
  auto config = parse_workbench_config(**file);
  if (!config) return default_workbench_config();
  return std::move(*config);
}

base::Status save_workbench_config(const DataDirFn& data_dir, const WorkbenchConfig& config) {
  auto dir = data_dir();
  if (!dir) return base::fail(std::move(dir.error()));
  const std::string text = workbench_config_stored_text(config);
  // It holds the model's API key and the workbench token.
  return base::write_atomic(*dir / kWorkbenchConfigFileName, base::as_bytes(std::string_view(text)),
                            base::kPrivateFileMode);
}

}  // namespace app::agent_host
