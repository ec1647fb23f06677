// The workbench's settings record and its file, zel-workbench.json in the application data
// directory: the record with its nested model record, their readers (object or positional array,
// every member optional), the stored and compact layouts, loading that never fails and saving by
// atomic replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::agent_host {

inline constexpr const char* kWorkbenchConfigFileName = "zel-workbench.json";

// The model the workbench's agent uses: "zel" (the framework's own settings), "openai" (the three
// members below) or "tilvaron" (reserved, treated as "zel").
struct ZelModelCfg {
  std::string mode = "zel";
  std::string baseUrl;
  std::string apiKey;
  std::string name;

  bool operator==(const ZelModelCfg&) const = default;
};

// Errors name it "struct ZelCfg". Members in write order.
struct WorkbenchConfig {
  bool enabled = true;
  bool autostart = false;
  std::string login = "off";
  std::string portalBaseUrl;  // default_workbench_config() fills in the built-in portal
  std::string shim = "auto";
  bool hideRail = true;
  std::string uiDir;
  std::string dataDir;
  std::string workdir;
  std::uint16_t port = 0;
  std::string token = "auto";
  ZelModelCfg model;
  bool im = false;

  bool operator==(const WorkbenchConfig&) const = default;
};

// The built-in portal that authenticates workbench users (a build setting).
std::string_view default_portal_base_url();

// The record every reader starts from: the defaults above with the built-in portal.
WorkbenchConfig default_workbench_config();

const base::json::RecordSpec& json_spec(std::type_identity<ZelModelCfg>);
const base::json::RecordSpec& json_spec(std::type_identity<WorkbenchConfig>);

// Text reader positioned before the value, and the whole document (only white space after it).
base::JsonResult<WorkbenchConfig> decode_workbench_config(base::JsonReader& reader);
base::JsonResult<WorkbenchConfig> parse_workbench_config(std::string_view text);
// A parsed value (the argument of the settings command); errors carry no position.
base::JsonResult<WorkbenchConfig> decode_workbench_config_value(const base::Json& value);

// The file's text: one member per line, two spaces per level, no line end after the closing brace.
std::string workbench_config_stored_text(const WorkbenchConfig& config);
// The form handed to the front end: no white space at all.
std::string workbench_config_compact_text(const WorkbenchConfig& config);

// Where the application data directory comes from (state::app_data_dir in the application).
using DataDirFn = std::function<base::Result<std::filesystem::path>()>;

// Never fails: no data directory, no readable file or a text the reader refuses gives the default
// record, silently, and the file is left where it is.
WorkbenchConfig load_workbench_config(const DataDirFn& data_dir);

// Replaces the file atomically (a crash mid-write leaves the old settings whole); the data
// directory's or the system's error text on failure.
base::Status save_workbench_config(const DataDirFn& data_dir, const WorkbenchConfig& config);

}  // namespace app::agent_host
