/*
 * Turns a session into the stored record and replaces the file on disk with it. stored_auth_state
 * copies the fields and seals both tokens, auth_state_text encodes the record through json_spec,
 * and write_auth_state_file passes the text to base::replace_file with a naming callback for the
 * temporary file. Sealing comes first, so the encoding and writing steps handle only protected
 * tokens.
 */
#include "agent/app/portal/auth_state_file.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "base/os_error.hpp"

namespace agent::app {

namespace json = base::json;

namespace auth_state_file_detail {

// Shared by all threads of the process; the atomic increment gives concurrent writers different
// names, and the process id in the name separates processes.
std::atomic<std::uint64_t> g_auth_temp_files{0};

std::filesystem::path temp_path(const std::filesystem::path& target) {
  // For "/data/auth.json", process 41 and a counter at 0 the result is
  // "/data/.auth.json.41.0.tmp"; the next call ends in ".41.1.tmp".
  const std::string name = target.has_filename() ? target.filename().string() : std::string("auth");
  const std::string temp = "." + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_auth_temp_files.fetch_add(1)) + ".tmp";
  // The temporary file stays beside its target because an atomic rename works only within one file
  // system. A bare file name has no parent, and the result is then relative too.
  const std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(temp) : dir / temp;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  // The cast truncates toward zero, so 1.9 s gives 1 and -0.5 s gives 0; whole negative seconds
  // are clamped below.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace auth_state_file_detail

// Built once, on the first call, and kept for the life of the process, so the returned reference
// stays valid. The quoted names are the keys in the file.
const json::RecordSpec& json_spec(std::type_identity<StoredAuthState>) {
  static const json::RecordSpec spec = json::record<StoredAuthState>(
      "StoredAuthState", {
                             json::field("user_id", &StoredAuthState::user_id),
                             json::field("username", &StoredAuthState::username),
                             json::field("nickname", &StoredAuthState::nickname),
                             json::field("roles", &StoredAuthState::roles),
                             json::field("must_change_password", &StoredAuthState::must_change_password),
                             json::field("access_token", &StoredAuthState::access_token),
                             json::field("refresh_token", &StoredAuthState::refresh_token),
                             json::field("access_expires_at", &StoredAuthState::access_expires_at),
                             json::field("refresh_expires_at", &StoredAuthState::refresh_expires_at),
                             json::field("saved_at", &StoredAuthState::saved_at),
                         });
  return spec;
}

StoredAuthState stored_auth_state(const AuthSession& session, const AuthTokenSealer& sealer,
                                  std::chrono::system_clock::time_point now) {
  StoredAuthState state;
  state.user_id = session.user_id;
  state.username = session.username;
  state.nickname = session.nickname;
  state.roles = session.roles;
  state.must_change_password = session.must_change_password;
  // protect returns "" when it cannot seal, so the record then holds an empty token, never the
  // plain one, and the other fields are still saved.
  state.access_token = sealer.protect(session.access_token);
  state.refresh_token = sealer.protect(session.refresh_token);
  state.access_expires_at = session.access_expires_at;
  state.refresh_expires_at = session.refresh_expires_at;
  state.saved_at = auth_state_file_detail::unix_seconds(now);
  return state;
}

std::string auth_state_text(const StoredAuthState& state) {
  return json::encode(state, base::JsonLayout::Pretty);
}

void write_auth_state_file(const std::filesystem::path& path, const StoredAuthState& state) {
  const std::string text = auth_state_text(state);
  // Exclusive: a leftover temporary file (perhaps of a wider mode) is passed over, never reused.
  const base::TempFileNaming naming{[&path] { return auth_state_file_detail::temp_path(path); }, true};
  auto replaced = base::replace_file(path, base::as_bytes(text), std::filesystem::perms(0600), naming);
  // The caller gets no result, so a failed save does not stop the code that follows it.
  if (!replaced) {
    const std::string line =
        "[auth] 会话落盘失败（" + path.string() + "）：" + base::os_error_text(replaced.error().code) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace agent::app
