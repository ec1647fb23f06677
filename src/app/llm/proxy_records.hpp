// The records the proxy commands exchange with the page, the saved grants (one file per
// provider in "llm_grants") and the default local token setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/state/proxy_registry.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"

namespace app::llm {

// The application data directory, created when missing, or the system's error text.
using DataDirFn = std::function<base::Result<std::filesystem::path>()>;

// What the default local token is unless the settings file names another.
inline constexpr const char* kShippedLocalToken = "kz-dummy-entry";
// In the data directory: {"defaultLocalToken": "...", "allowedOrigins": ["https://...", ...]}.
inline constexpr const char* kProxySettingsFile = "llm_proxy_settings.json";
inline constexpr const char* kGrantsDir = "llm_grants";
inline constexpr std::uint64_t kDefaultProxyTimeoutSecs = 120;

struct ProxyStartArgs {
  std::string provider_id;
  std::string display_name;
  std::string model;
  std::string listen;
  std::string local_token;  // empty: the default local token
  std::string grant_b64;
  std::uint64_t timeout_secs = kDefaultProxyTimeoutSecs;
};

struct ProxyUpdateArgs {
  std::string provider_id;
  std::optional<std::string> local_token;
  std::optional<std::string> grant_b64;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::string> model;
  std::optional<std::string> display_name;
};

struct ProxyStatus {
  std::string provider_id;
  std::string display_name;
  std::string listen;
  std::string local_token;
  std::string base_url;
  bool running = false;
  std::string model;
  std::uint64_t timeout_secs = 0;
  bool has_grant = false;
  std::uint64_t requests = 0;
  std::uint64_t success = 0;
  std::uint64_t errors = 0;
  std::uint32_t in_flight = 0;
  std::uint64_t last_latency_ms = 0;
  std::uint64_t uptime_secs = 0;
  std::string last_error;
};

struct ProxyDetail {
  std::string provider_id;
  std::string display_name;
  std::string listen;
  std::string local_token;
  std::string base_url;
  bool running = true;
  std::string model;
  std::uint64_t timeout_secs = 0;
  bool has_grant = false;
  std::uint64_t started_at_ms = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t requests = 0;
  std::uint64_t success = 0;
  std::uint64_t errors = 0;
  std::uint64_t auth_fails = 0;
  std::uint32_t in_flight = 0;
  std::uint64_t last_latency_ms = 0;
  std::uint64_t avg_latency_ms = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::string last_error;
  std::uint64_t last_error_at_ms = 0;
  std::uint64_t last_ok_at_ms = 0;
  std::vector<state::ProxyRequestLog> recent;
};

base::JsonResult<ProxyStartArgs> decode_proxy_start_args(const base::Json& value);
base::JsonResult<ProxyUpdateArgs> decode_proxy_update_args(const base::Json& value);
base::Json proxy_status_json(const ProxyStatus& status);
base::Json proxy_detail_json(const ProxyDetail& detail);
base::Json proxy_request_log_json(const state::ProxyRequestLog& entry);

// "http://" + listen + "/v1".
std::string proxy_base_url(std::string_view listen);

// The grant a text stands for: nothing for a blank text; "grant base64: …" when it is neither
// padded standard nor unpadded URL-safe Base64; "grant decode: …" when the bytes are no Grant.
base::Result<std::optional<mesh::Grant>> decode_grant_text(std::string_view text);

// The saved-grant directory, created when missing.
base::Result<std::filesystem::path> grants_dir(const DataDirFn& data_dir);
// A blank text removes the provider's file (success also when there was none); another text
// must decode and replaces the file's content with the trimmed text.
base::Status save_grant(const DataDirFn& data_dir, std::string_view key, std::string_view text);
// The saved grant of the provider, or nothing for any failure on the way.
std::optional<mesh::Grant> load_saved_grant(const DataDirFn& data_dir, std::string_view key);

// The default local token: the settings file's, else kShippedLocalToken.
std::string default_local_token(const DataDirFn& data_dir);
// The web origins besides loopback ones whose pages may call the proxies: the settings file's
// "allowedOrigins" (strings only, trimmed), none when the file names none.
std::vector<std::string> proxy_allowed_origins(const DataDirFn& data_dir);

}  // namespace app::llm

namespace app::state {
const base::json::RecordSpec& json_spec(std::type_identity<ProxyRequestLog>);
}
