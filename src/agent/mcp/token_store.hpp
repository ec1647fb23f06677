// mcp-auth.json: the OAuth tokens of MCP servers by server name, read whole on every operation,
// replaced atomically as an owner-only file; a damaged file is set aside as "<name>.bad".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/settings_name.hpp"

namespace agent::mcp {

struct StoredToken {
  std::string access_token;
  std::string refresh_token;               // empty when the server gave none
  std::optional<std::int64_t> expires_at;  // Unix seconds; written as null when none
  std::string client_id;
  // The server URL the token was issued for; absent in tokens stored before it was kept. Written
  // after the four members above, and only when known.
  std::optional<std::string> resource;
  // The authorisation server that issued the token and its token endpoint, the only place a
  // refresh goes; absent in tokens stored before they were kept (those are not refreshed: a new
  // log-in binds them). Written after `resource`, and only when known.
  std::optional<std::string> issuer;
  std::optional<std::string> token_endpoint;

  bool operator==(const StoredToken&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<StoredToken>);

using TokenTable = std::map<std::string, StoredToken>;

// Whether the token may be sent to `server_url`: a token without `resource` (an older one) goes
// anywhere its server name is configured; otherwise only to the origin it was issued for.
bool token_applies_to(const StoredToken& token, std::string_view server_url);

// Frees the name of a file that cannot be used (base::free_settings_name with "<name>.bad") and
// writes one line on standard error: "[mcp] <path> <reason>——<outcome>，本次按空表处理（原数据留档
// <where>，可人工恢复）". A damaged file replaces an older "<name>.bad"; what stands there and cannot
// be the file (`Refused`) never takes an earlier backup's place. Answers what was done.
base::FreedName quarantine_bad_file(const std::filesystem::path& path, std::string_view reason,
                                    base::SettingsDamage damage = base::SettingsDamage::Unparsable);

class TokenStore {
 public:
  // The store of "mcp-auth.json" in `dir`; touches no file.
  explicit TokenStore(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }

  // The token of `name`; nothing when the file is missing, damaged (then set aside) or lacks it.
  std::optional<StoredToken> get(std::string_view name) const;
  // Stores the token under the name, replacing an earlier one; the save's error text on failure.
  std::expected<void, std::string> put(std::string_view name, StoredToken token);
  // Deletes the name's token; nothing is written when it has none.
  std::expected<void, std::string> remove(std::string_view name);

 private:
  enum class Load : std::uint8_t { Sound, Missing, Damaged, Refused };
  Load read(TokenTable& table, std::string& reason) const;
  // Reads the file; a damaged one is set aside, its lock held (taken here when not `locked`).
  TokenTable load(bool locked) const;
  std::expected<void, std::string> save(const TokenTable& table) const;

  std::filesystem::path path_;
  mutable std::mutex store_lock_;  // put and remove, from reading the file to the end of the rename
};

}  // namespace agent::mcp
