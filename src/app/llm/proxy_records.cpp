/*
 * Converts the proxy's records to and from JSON, and reads and writes its files under the data
 * directory. Field tables tie each JSON name to a struct member, and the generic decoder and
 * encoder work from them. Grants travel as base64 text: one decoder serves text from a command and
 * text from a saved file, so both follow the same rules. Saving a grant reports its errors, while
 * loading one or reading the settings treats every failure as absence and falls back to a default.
 */
#include "app/llm/proxy_records.hpp"

#include <system_error>

#include "app/connection/text_rules.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "mesh/frame_codec.hpp"

namespace app::state {

// Stands in app::state, beside the record's own type, because the JSON templates find the overload
// through the namespace of the type they are given. The table is built on the first call and
// shared from then on.
const base::json::RecordSpec& json_spec(std::type_identity<ProxyRequestLog>) {
  namespace json = base::json;
  static const json::RecordSpec spec = json::record<ProxyRequestLog>(
      "ProxyRequestLog", {
                             json::field("tsMs", &ProxyRequestLog::ts_ms),
                             json::field("path", &ProxyRequestLog::path),
                             json::field("ok", &ProxyRequestLog::ok),
                             json::field("status", &ProxyRequestLog::status),
                             json::field("latencyMs", &ProxyRequestLog::latency_ms),
                             json::field("bytesIn", &ProxyRequestLog::bytes_in),
                             json::field("bytesOut", &ProxyRequestLog::bytes_out),
                             json::field("error", &ProxyRequestLog::error),
                         });
  return spec;
}

}  // namespace app::state

namespace app::llm {

namespace json = base::json;

// Only providerId is not marked as defaulted, so a start can name just the provider. A new member
// of the struct has no part in the JSON until it has a line here.
const json::RecordSpec& json_spec(std::type_identity<ProxyStartArgs>) {
  static const json::RecordSpec spec = json::record<ProxyStartArgs>(
      "ProxyStartArgs", {
                            json::field("providerId", &ProxyStartArgs::provider_id),
                            json::field("displayName", &ProxyStartArgs::display_name).defaulted(),
                            json::field("model", &ProxyStartArgs::model).defaulted(),
                            json::field("listen", &ProxyStartArgs::listen).defaulted(),
                            json::field("localToken", &ProxyStartArgs::local_token).defaulted(),
                            json::field("grantB64", &ProxyStartArgs::grant_b64).defaulted(),
                            json::field("timeoutSecs", &ProxyStartArgs::timeout_secs).defaulted(),
                        });
  return spec;
}

// These fields carry no default mark: llm_proxy_update tests each one for presence, and a value
// filled in here would overwrite a setting that the caller did not mention.
const json::RecordSpec& json_spec(std::type_identity<ProxyUpdateArgs>) {
  static const json::RecordSpec spec = json::record<ProxyUpdateArgs>(
      "ProxyUpdateArgs", {
                             json::field("providerId", &ProxyUpdateArgs::provider_id),
                             json::field("localToken", &ProxyUpdateArgs::local_token),
                             json::field("grantB64", &ProxyUpdateArgs::grant_b64),
                             json::field("timeoutSecs", &ProxyUpdateArgs::timeout_secs),
                             json::field("model", &ProxyUpdateArgs::model),
                             json::field("displayName", &ProxyUpdateArgs::display_name),
                         });
  return spec;
}

// The short form, used for the list and for the answers to start, update and status. It leaves out
// the refused-token count, the average latency, the byte totals and the request log, which the
// detail has. The names are what the page reads, so renaming one changes the interface.
const json::RecordSpec& json_spec(std::type_identity<ProxyStatus>) {
  static const json::RecordSpec spec = json::record<ProxyStatus>(
      "ProxyStatus", {
                         json::field("providerId", &ProxyStatus::provider_id),
                         json::field("displayName", &ProxyStatus::display_name),
                         json::field("listen", &ProxyStatus::listen),
                         json::field("localToken", &ProxyStatus::local_token),
                         json::field("baseUrl", &ProxyStatus::base_url),
                         json::field("running", &ProxyStatus::running),
                         json::field("model", &ProxyStatus::model),
                         json::field("timeoutSecs", &ProxyStatus::timeout_secs),
                         json::field("hasGrant", &ProxyStatus::has_grant),
                         json::field("requests", &ProxyStatus::requests),
                         json::field("success", &ProxyStatus::success),
                         json::field("errors", &ProxyStatus::errors),
                         json::field("inFlight", &ProxyStatus::in_flight),
                         json::field("lastLatencyMs", &ProxyStatus::last_latency_ms),
                         json::field("uptimeSecs", &ProxyStatus::uptime_secs),
                         json::field("lastError", &ProxyStatus::last_error),
                     });
  return spec;
}

// Repeats the status fields under the same names, so a reader of the short form can read this one
// too. The entries in "recent" are records themselves and are written by the ProxyRequestLog table
// above.
const json::RecordSpec& json_spec(std::type_identity<ProxyDetail>) {
  static const json::RecordSpec spec = json::record<ProxyDetail>(
      "ProxyDetail", {
                         json::field("providerId", &ProxyDetail::provider_id),
                         json::field("displayName", &ProxyDetail::display_name),
                         json::field("listen", &ProxyDetail::listen),
                         json::field("localToken", &ProxyDetail::local_token),
                         json::field("baseUrl", &ProxyDetail::base_url),
                         json::field("running", &ProxyDetail::running),
                         json::field("model", &ProxyDetail::model),
                         json::field("timeoutSecs", &ProxyDetail::timeout_secs),
                         json::field("hasGrant", &ProxyDetail::has_grant),
                         json::field("startedAtMs", &ProxyDetail::started_at_ms),
                         json::field("uptimeSecs", &ProxyDetail::uptime_secs),
                         json::field("requests", &ProxyDetail::requests),
                         json::field("success", &ProxyDetail::success),
                         json::field("errors", &ProxyDetail::errors),
                         json::field("authFails", &ProxyDetail::auth_fails),
                         json::field("inFlight", &ProxyDetail::in_flight),
                         json::field("lastLatencyMs", &ProxyDetail::last_latency_ms),
                         json::field("avgLatencyMs", &ProxyDetail::avg_latency_ms),
                         json::field("bytesIn", &ProxyDetail::bytes_in),
                         json::field("bytesOut", &ProxyDetail::bytes_out),
                         json::field("lastError", &ProxyDetail::last_error),
                         json::field("lastErrorAtMs", &ProxyDetail::last_error_at_ms),
                         json::field("lastOkAtMs", &ProxyDetail::last_ok_at_ms),
                         json::field("recent", &ProxyDetail::recent),
                     });
  return spec;
}

base::JsonResult<ProxyStartArgs> decode_proxy_start_args(const base::Json& value) {
  return json::decode_value<ProxyStartArgs>(value);
}

base::JsonResult<ProxyUpdateArgs> decode_proxy_update_args(const base::Json& value) {
  return json::decode_value<ProxyUpdateArgs>(value);
}

base::Json proxy_status_json(const ProxyStatus& status) { return json::to_value(status); }

base::Json proxy_detail_json(const ProxyDetail& detail) { return json::to_value(detail); }

base::Json proxy_request_log_json(const state::ProxyRequestLog& entry) { return json::to_value(entry); }

std::string proxy_base_url(std::string_view listen) { return "http://" + std::string(listen) + "/v1"; }

// Has three outcomes: a grant, an error of kind Parse, or success without a grant when the text is
// blank. Callers rely on the last one, since that is how an update clears a proxy's grant.
base::Result<std::optional<mesh::Grant>> decode_grant_text(std::string_view text) {
  const std::string_view trimmed = connection::trim_unicode(text);
  if (trimmed.empty()) return std::optional<mesh::Grant>();
  // The standard alphabet is tried first, then the URL one, which has "-" and "_" in place of "+"
  // and "/". If both fail, the message is that of the second attempt.
  auto bytes = base::base64_decode(trimmed);
  if (!bytes) {
    bytes = base::base64url_decode(trimmed);
    if (!bytes) return base::fail("grant base64: " + bytes.error().message, base::ErrorKind::Parse);
  }
  auto grant = mesh::decode_grant(*bytes);
  if (!grant) return base::fail("grant decode: " + grant.error().text(), base::ErrorKind::Parse);
  // Wrapped explicitly, so that the result holds a filled optional, as opposed to the empty one
  // returned for blank text.
  return std::optional<mesh::Grant>(std::move(*grant));
}

// Creates the directory when it is missing, so a mere lookup of a saved grant can create it too. A
// directory that already exists is not an error.
base::Result<std::filesystem::path> grants_dir(const DataDirFn& data_dir) {
  auto root = data_dir();
  if (!root) return base::fail(std::move(root.error()));
  const auto dir = *root / kGrantsDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error(ec));
  return dir;
}

// Keeps one file for each key, and blank text means removal. Removing a grant that was never saved
// succeeds, because a missing file is no error to remove().
base::Status save_grant(const DataDirFn& data_dir, std::string_view key, std::string_view text) {
  auto dir = grants_dir(data_dir);
  if (!dir) return base::fail(std::move(dir.error()));
  const auto file = *dir / (std::string(key) + ".grant");
  const std::string_view trimmed = connection::trim_unicode(text);
  if (trimmed.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return {};
  }
  // The decoded grant is thrown away; decoding here only keeps unreadable text from replacing a
  // good file. What is written is the trimmed text, which load_saved_grant decodes again.
  if (auto decoded = decode_grant_text(trimmed); !decoded) return base::fail(std::move(decoded.error()));
  // Written atomically, so a reader finds the old grant or the new one and never half of one. Mode
  // 0600 lets only the file's owner read and write it.
  return base::write_atomic(file, base::as_bytes(trimmed), std::filesystem::perms(0600));
}

// Gives nothing for a missing directory, an unreadable or absent file, blank content and a grant
// that does not decode alike; the caller cannot tell these apart.
std::optional<mesh::Grant> load_saved_grant(const DataDirFn& data_dir, std::string_view key) {
  auto dir = grants_dir(data_dir);
  if (!dir) return std::nullopt;
  auto content = base::read_stored_file(*dir / (std::string(key) + ".grant"));
  // Two levels are checked: the read itself may have failed, or it may have succeeded without any
  // content to return.
  if (!content || !*content) return std::nullopt;
  auto grant = decode_grant_text(**content);
  if (!grant) return std::nullopt;
  return std::move(*grant);
}

namespace proxy_records_detail {

// The settings file's object, or nothing when it is missing or not a JSON object. The file is the
// user's to edit, so it is read like any outside text: by the bounded reader.
std::optional<base::Json> read_proxy_settings(const DataDirFn& data_dir) {
  auto root = data_dir();
  if (!root) return std::nullopt;
  auto content = base::read_stored_file(*root / kProxySettingsFile);
  if (!content || !*content) return std::nullopt;
  auto settings = base::parse_json_text(**content, base::decode_json_value);
  if (!settings || !settings->is_object()) return std::nullopt;
  return std::move(*settings);
}

}  // namespace proxy_records_detail

// The file is read anew on each call, so an edit counts from the next call on. The shipped token
// steps in when the settings are unusable, when the entry is missing or not a string, and when it
// is blank; the result is therefore never an empty token taken from the file.
std::string default_local_token(const DataDirFn& data_dir) {
  const auto settings = proxy_records_detail::read_proxy_settings(data_dir);
  if (!settings) return kShippedLocalToken;
  const auto it = settings->find("defaultLocalToken");
  if (it == settings->end() || !it->is_string()) return kShippedLocalToken;
  std::string token(connection::trim_unicode(it->get<std::string>()));
  return token.empty() ? std::string(kShippedLocalToken) : token;
}

std::vector<std::string> proxy_allowed_origins(const DataDirFn& data_dir) {
  std::vector<std::string> out;
  const auto settings = proxy_records_detail::read_proxy_settings(data_dir);
  if (!settings) return out;
  const auto it = settings->find("allowedOrigins");
  if (it == settings->end() || !it->is_array()) return out;
  for (const auto& origin : *it) {
    if (!origin.is_string()) continue;
    std::string text(connection::trim_unicode(origin.get<std::string>()));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace app::llm
