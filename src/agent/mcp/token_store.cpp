/*
 * Keeps all tokens in one JSON file: each operation reads the whole table, and a change edits it
 * in memory and replaces the file. put and remove hold store_lock_ from the load to the end of the
 * save, so changes through one store do not undo each other. get reads without the lock, and load
 * takes it only when the file turns out unusable. An unusable file is renamed out of the way and
 * treated as an empty table, so callers see no token rather than an error.
 */
#include "agent/mcp/token_store.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/settings_name.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace agent::mcp {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<StoredToken>) {
  // Built on the first call and reused after that. The order of the fields is the order in the
  // written file, so a new one belongs at the end.
  static const json::RecordSpec spec = json::record<StoredToken>(
      "StoredToken", {
                         json::field("access_token", &StoredToken::access_token),
                         json::field("refresh_token", &StoredToken::refresh_token).defaulted(),
                         json::field("expires_at", &StoredToken::expires_at),
                         json::field("client_id", &StoredToken::client_id).defaulted(),
                         json::field("resource", &StoredToken::resource).omit_if_default(),
                         json::field("issuer", &StoredToken::issuer).omit_if_default(),
                         json::field("token_endpoint", &StoredToken::token_endpoint).omit_if_default(),
                     });
  return spec;
}

bool token_applies_to(const StoredToken& token, std::string_view server_url) {
  if (!token.resource) return true;
  auto issued = net::parse_url(*token.resource);
  auto target = net::parse_url(server_url);
  // A URL that does not parse on either side withholds the token instead of falling back to the
  // rule for tokens without a resource.
  if (!issued || !target) return false;
  return issued->scheme == target->scheme && issued->host() == target->host() && issued->has_host();
}

base::FreedName quarantine_bad_file(const std::filesystem::path& path, std::string_view reason,
                                    base::SettingsDamage damage) {
  const std::string name = base::lossy_utf8(base::as_bytes(std::string_view(path.filename().native())));
  // The suffix is added to the full name and does not replace the extension: "mcp-auth.json"
  // becomes "mcp-auth.json.bad" in the same directory.
  const std::filesystem::path bad = path.parent_path() / (name + ".bad");
  const base::FreedName freed = base::free_settings_name(path, bad, damage);
  std::string line = "[mcp] " + path.string() + " " + std::string(reason) + "——";
  if (damage == base::SettingsDamage::Unparsable)
    line += freed.step == base::FreedName::Step::Moved ? "已把坏文件改名留档"
                                                       : "改名留档失败（原文件保留在原位）";
  else
    line += freed.description();
  line += "，本次按空表处理";
  if (freed.step == base::FreedName::Step::Moved)
    line += "（原数据留档 " + freed.moved_to.string() + "，可人工恢复）";
  else if (damage == base::SettingsDamage::Unparsable)
    line += "（原数据留档 " + bad.string() + "，可人工恢复）";
  line += "\n";
  std::size_t done = 0;
  // write may accept only part of the line, so the loop goes on from the bytes already done. An
  // error or a zero ends it, so a closed standard error cannot hold up the load.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return freed;
}

namespace {

// Shared by all stores of the process, so two saves get different numbers for their temporary
// names; the process id keeps other processes apart.
std::atomic<std::uint64_t> g_token_saves{0};

}  // namespace

TokenStore::TokenStore(const std::filesystem::path& dir) : path_(dir / "mcp-auth.json") {}

// Fills table only when it answers Sound, and reason only for Damaged and Refused. Missing is a
// normal state with no reason, as before the first log-in.
TokenStore::Load TokenStore::read(TokenTable& table, std::string& reason) const {
  auto read = base::read_settings_file(path_);
  if (!read) {
    reason = "读取失败（" + read.error().message + "）";
    return Load::Damaged;
  }
  if (read->refused) {
    reason = "读取失败（" + *read->refused + "）";
    return Load::Refused;
  }
  if (!read->text) return Load::Missing;
  // Checked before parsing, so that the reason names the encoding instead of a JSON error at some
  // position.
  if (!base::is_valid_utf8(*read->text)) {
    reason = "读取失败（stream did not contain valid UTF-8）";
    return Load::Damaged;
  }
  auto parsed = json::parse_text<TokenTable>(*read->text);
  if (!parsed) {
    reason = "解析失败（" + parsed.error().display() + "）";
    return Load::Damaged;
  }
  table = std::move(*parsed);
  return Load::Sound;
}

TokenTable TokenStore::load(bool locked) const {
  TokenTable table;
  std::string reason;
  const auto sound = [](Load load) { return load == Load::Sound || load == Load::Missing; };
  Load load = read(table, reason);
  if (sound(load)) return table;
  // Set aside under the lock, and only when the file is still damaged: a put that replaced it
  // meanwhile leaves a sound file that must stay.
  std::unique_lock<std::mutex> held;
  // put and remove already hold the mutex and pass true; locking a std::mutex again on the same
  // thread is undefined behaviour. The second read under the lock decides what happens, and its
  // reason is the one reported.
  if (!locked) {
    held = std::unique_lock(store_lock_);
    table.clear();
    load = read(table, reason);
    if (sound(load)) return table;
  }
  quarantine_bad_file(
      path_, reason,
      load == Load::Refused ? base::SettingsDamage::Refused : base::SettingsDamage::Unparsable);
  // After a put on a damaged file the new file therefore holds just the token being put; the
  // earlier ones are not merged back.
  return {};
}

std::expected<void, std::string> TokenStore::save(const TokenTable& table) const {
  std::string text;
  text.reserve(128);
  base::JsonWriter writer(text, base::JsonLayout::Pretty);
  json::encode(writer, table);
  // Owner-only from its creation; exclusive, so a stale temporary file of wider mode is never reused.
  const base::TempFileNaming naming{[this] {
                                      return base::atomic_file_detail::temp_path_for(
                                          path_, static_cast<std::uint64_t>(::getpid()), g_token_saves++);
                                    },
                                    true};
  // The old file stays in place until the replacement succeeds; on failure the caller gets the
  // system's error text.
  if (auto replaced = base::replace_file(path_, base::as_bytes(text), std::filesystem::perms(0600), naming);
      !replaced) {
    return std::unexpected(base::os_error_text(replaced.error().code));
  }
  return {};
}

std::optional<StoredToken> TokenStore::get(std::string_view name) const {
  TokenTable table = load(false);
  const auto it = table.find(std::string(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> TokenStore::put(std::string_view name, StoredToken token) {
  std::lock_guard held(store_lock_);
  TokenTable table = load(true);
  // The whole record is replaced: a new token with an empty refresh_token does not inherit the
  // earlier one.
  table.insert_or_assign(std::string(name), std::move(token));
  return save(table);
}

std::expected<void, std::string> TokenStore::remove(std::string_view name) {
  std::lock_guard held(store_lock_);
  TokenTable table = load(true);
  // An unknown name is a success, not an error. The same holds after a damaged file was set aside,
  // since the table is then empty.
  if (table.erase(std::string(name)) == 0) return {};
  return save(table);
}

}  // namespace agent::mcp
