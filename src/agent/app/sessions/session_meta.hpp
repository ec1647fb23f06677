// The metadata of one agent session (meta.json beside its event log), and the form in which the
// session list answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/app/sessions/stored_time.hpp"
#include "base/bytes.hpp"
#include "base/json_error.hpp"

namespace agent::app {

// Eleven keys in this order, every one always written (null for an absent text). On reading `id`,
// `created_at` and `updated_at` are required; the array of the eleven values is accepted too.
struct SessionMeta {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> system;
  StoredTime created_at;
  StoredTime updated_at;
  std::uint64_t event_count = 0;
  std::optional<std::string> workspace_id;
  bool plan_mode = false;
  std::optional<std::string> policy_override;  // the policy's word, not checked here
  std::optional<std::string> title_source;
  std::optional<std::string> persona;

  bool operator==(const SessionMeta&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<SessionMeta>);

// The complete bytes of a metadata file: one value, only space, tab, LF and CR around it.
base::JsonResult<SessionMeta> decode_session_meta(base::ByteView bytes);

// The record as a JSON value (a listed session), and as the file's two-space indented text.
base::Json serialize_session_meta_value(const SessionMeta& meta);
std::string write_session_meta(const SessionMeta& meta);

}  // namespace agent::app
