// auth.json: the portal session as the agent application keeps it on disk after a log-in, with both
// tokens protected (auth_token_seal). Nothing reads it back: every start is logged out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/app/portal/auth_token_seal.hpp"
#include "agent/app/portal/portal_account.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr const char* kAuthStateFileName = "auth.json";

// The stored record, members in their file order; the tokens already protected.
struct StoredAuthState {
  std::string user_id;
  std::string username;
  std::optional<std::string> nickname;  // null when none
  std::vector<std::string> roles;
  bool must_change_password = false;
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  std::int64_t saved_at = 0;  // whole seconds since the Unix epoch; 0 before it
};

const base::json::RecordSpec& json_spec(std::type_identity<StoredAuthState>);

// The session with its tokens protected by `sealer` and `saved_at` from `now`. Blocking (the
// credential store).
StoredAuthState stored_auth_state(const AuthSession& session, const AuthTokenSealer& sealer,
                                  std::chrono::system_clock::time_point now);

// Pretty JSON, two spaces per level.
std::string auth_state_text(const StoredAuthState& state);

// Atomic replace through ".{file name}.{pid}.{n}.tmp" in the target's directory ("auth" for a path
// without a file name; n counts this writer's temporary files from 0), both files owner-only. A
// failure is only reported on standard error, as "[auth] 会话落盘失败（{path}）：{error}", and leaves
// no temporary file.
void write_auth_state_file(const std::filesystem::path& path, const StoredAuthState& state);

}  // namespace agent::app
