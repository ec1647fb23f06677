#include "app/runtime/keyring_credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "app/vault/device_key.hpp"
#include "app/vault/vault.hpp"
#include "support/temp_dir.hpp"

namespace {

using Vault = app::vault::CredentialRead::Outcome;
using Shell = shell::KeyringRead::Outcome;

class ScriptedKeyring final : public shell::Keyring {
 public:
  shell::KeyringRead next;
  base::Status write_answer;
  std::vector<std::string> calls;

  shell::KeyringRead read(std::string_view user) override {
    calls.push_back("read " + std::string(user));
    return next;
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    calls.push_back("write " + std::string(user) + "=" + std::string(secret));
    return write_answer;
  }
  base::Status remove(std::string_view user) override {
    calls.push_back("remove " + std::string(user));
    return write_answer;
  }
};

TEST(KeyringCredentials, ReadsMapOneToOne) {
  struct Case {
    shell::KeyringRead from;
    Vault outcome;
  };
  const Case cases[] = {
      {{Shell::Found, "s3cret", ""}, Vault::Found},
      {{Shell::Absent, "", ""}, Vault::Absent},
      {{Shell::Unavailable, "", "no secret service"}, Vault::Unavailable},
  };
  for (const Case& c : cases) {
    ScriptedKeyring keyring;
    keyring.next = c.from;
    app::runtime::KeyringCredentials store(keyring);
    const auto got = store.read("vault-user");
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.secret, c.from.secret);
    EXPECT_EQ(got.error, c.from.error);
    EXPECT_EQ(keyring.calls, std::vector<std::string>{"read vault-user"});
  }
}

TEST(KeyringCredentials, WritesAndRemovesPassThroughWithTheirErrors) {
  ScriptedKeyring keyring;
  app::runtime::KeyringCredentials store(keyring);
  EXPECT_TRUE(store.write("u", "p"));
  keyring.write_answer = base::fail("locked");
  const auto refused = store.remove("u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "locked");
  EXPECT_EQ(keyring.calls, (std::vector<std::string>{"write u=p", "remove u"}));
}

// ---- the device vault password in the keyring as the application keeps it ----

// The system store: one entry per user, or unreachable.
class MapKeyring final : public shell::Keyring {
 public:
  bool reachable = true;
  int writes = 0;
  std::map<std::string, std::string, std::less<>> entries;
  shell::KeyringRead read(std::string_view user) override {
    if (!reachable) return {Shell::Unavailable, "", "no secret service"};
    auto it = entries.find(user);
    if (it == entries.end()) return {Shell::Absent, "", ""};
    return {Shell::Found, it->second, ""};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    if (!reachable) return base::fail("no secret service", base::ErrorKind::Io);
    ++writes;
    entries.insert_or_assign(std::string(user), std::string(secret));
    return {};
  }
  base::Status remove(std::string_view user) override {
    if (!reachable) return base::fail("no secret service", base::ErrorKind::Io);
    if (auto it = entries.find(user); it != entries.end()) entries.erase(it);
    return {};
  }
};

std::size_t set_aside_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    count += entry.path().filename().string().starts_with("vault.json.legacy-") ? 1 : 0;
  return count;
}

// The fallback file and the system store each may keep a copy of the password: the one that
// opens the vault wins wherever it sits, the file's copy moves into the system store once that
// takes it, and a copy that cannot be read keeps the vault in place.
TEST(DeviceKeyCopies, TheCopyThatOpensWinsAndAnUnreadablePlaceKeepsTheVault) {
  constexpr const char* kRight = "the vault's password";
  constexpr const char* kOther = "another vault's password";
  enum class Place { None, Right, Other, Damaged, Unreachable };
  struct Case {
    const char* name;
    Place file;
    Place service;
    bool opens;
    std::optional<std::string> service_after;  // nothing: no entry
    std::optional<std::string> file_after;     // nothing: no entry
    std::size_t set_aside;
    const char* failure;  // when it does not open
  };
  const std::string unreadable = app::vault::kKeychainUnreadableText;
  const Case cases[] = {
      {"the file's copy opens, the service holds another", Place::Right, Place::Other, true, kRight,
       std::nullopt, 0, ""},
      {"the service's copy opens, the file holds another", Place::Other, Place::Right, true, kRight,
       std::nullopt, 0, ""},
      {"the file's copy opens, the service is unreachable", Place::Right, Place::Unreachable, true,
       std::nullopt, kRight, 0, ""},
      {"the file's copy does not open, the service is unreachable", Place::Other, Place::Unreachable, false,
       std::nullopt, kOther, 0, "no secret service"},
      {"the file cannot be read, the service holds none", Place::Damaged, Place::None, false, std::nullopt,
       std::nullopt, 0, "凭据文件无法使用：内容无法解析"},
      {"the service's copy opens, the file holds none", Place::None, Place::Right, true, kRight, std::nullopt,
       0, ""},
      {"neither opens and both were read", Place::Other, Place::Other, true, std::nullopt, std::nullopt, 1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    {
      auto held = app::vault::VaultFileLock::acquire(dir.path()).value();
      ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), kRight));
    }
    const std::string user = app::vault::device_vault_user(dir.path());
    const auto file_path = dir.path() / app::runtime::kKeyringFallbackFile;
    auto system_owner = std::make_unique<MapKeyring>();
    MapKeyring& system = *system_owner;
    if (c.service == Place::Right) system.entries[user] = kRight;
    if (c.service == Place::Other) system.entries[user] = kOther;
    system.reachable = c.service != Place::Unreachable;
    if (c.file == Place::Right) {
      ASSERT_TRUE(shell::FileKeyring(file_path).write(user, kRight));
    }
    if (c.file == Place::Other) {
      ASSERT_TRUE(shell::FileKeyring(file_path).write(user, kOther));
    }
    if (c.file == Place::Damaged) std::ofstream(file_path) << "{\"" << user << "\": ";
    const int writes_before = system.writes;
    shell::FallbackKeyring keyring(std::move(system_owner), std::make_unique<shell::FileKeyring>(file_path));
    app::runtime::KeyringCredentials store(keyring);

    app::vault::VaultKeySlot slot;
    const auto loaded = app::vault::load_device_key(dir.path(), slot, store);
    EXPECT_EQ(loaded.has_value(), c.opens) << (loaded ? "" : loaded.error().message);
    EXPECT_EQ(slot.holds_key(), c.opens);
    if (!c.opens && !loaded) {
      EXPECT_EQ(loaded.error().message, unreadable + c.failure);
    }
    EXPECT_EQ(set_aside_count(dir.path()), c.set_aside);
    if (c.set_aside > 0) continue;  // a new vault with a new password: nothing of the above to check
    EXPECT_TRUE(app::vault::vault_unlock(dir.path(), kRight));  // the same vault.json
    if (c.service != Place::Unreachable) {
      const auto held = system.entries.find(user);
      EXPECT_EQ(held == system.entries.end() ? std::nullopt : std::optional<std::string>(held->second),
                c.service_after);
    }
    if (c.file != Place::Damaged) {
      const auto filed = shell::FileKeyring(file_path).read(user);
      EXPECT_EQ(filed.outcome == Shell::Found ? std::optional<std::string>(filed.secret) : std::nullopt,
                c.file_after);
    }
    // A copy that is already where it belongs is not written again.
    if (c.file == Place::None && c.service == Place::Right) {
      EXPECT_EQ(system.writes, writes_before);
    }
  }
}

// After a start that set the old vault aside and made a new one, the system store may still hold
// the old vault's password, the only way into the identities sealed there, while keyring.json
// holds the new vault's. A copy that may open a vault set aside (or whose set-aside vault cannot
// be read to tell) is never replaced: the copy that opens vault.json stays where reads find it
// first. A copy that opens nothing is replaced as before.
TEST(DeviceKeyCopies, ACopyThatOpensAVaultSetAsideIsNeverReplaced) {
  constexpr const char* kNew = "the new vault's password";
  constexpr const char* kOld = "the set-aside vault's password";
  constexpr const char* kNothing = "a password of no vault";
  enum class Aside { OpensWithOld, Damaged };
  struct Case {
    const char* name;
    const char* in_file;     // nullptr: no entry
    const char* in_service;  // nullptr: no entry
    Aside aside;
    const char* service_after;
    const char* file_after;  // nullptr: no entry
  };
  const Case cases[] = {
      {"the service holds the set-aside vault's password", kNew, kOld, Aside::OpensWithOld, kOld, kNew},
      {"the set-aside vault cannot be read to tell", kNew, kOld, Aside::Damaged, kOld, kNew},
      {"the service's copy opens no vault", kNew, kNothing, Aside::OpensWithOld, kNew, nullptr},
      {"the file holds the set-aside vault's password", kOld, kNew, Aside::OpensWithOld, kNew, kOld},
      {"the service holds none", kNew, nullptr, Aside::OpensWithOld, kNew, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto aside = dir.path() / "vault.json.legacy-1767000000000";
    {
      auto held = app::vault::VaultFileLock::acquire(dir.path()).value();
      ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), kOld));
      std::filesystem::rename(dir.path() / "vault.json", aside);
      if (c.aside == Aside::Damaged) std::ofstream(aside, std::ios::trunc) << "{\"version\": ";
      ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), kNew));
    }
    const std::string user = app::vault::device_vault_user(dir.path());
    const auto file_path = dir.path() / app::runtime::kKeyringFallbackFile;
    auto system_owner = std::make_unique<MapKeyring>();
    MapKeyring& system = *system_owner;
    if (c.in_service != nullptr) system.entries[user] = c.in_service;
    if (c.in_file != nullptr) {
      ASSERT_TRUE(shell::FileKeyring(file_path).write(user, c.in_file));
    }
    shell::FallbackKeyring keyring(std::move(system_owner), std::make_unique<shell::FileKeyring>(file_path));
    app::runtime::KeyringCredentials store(keyring);
    // Two starts: the second finds the copies as the first left them.
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      app::vault::VaultKeySlot slot;
      const auto loaded = app::vault::load_device_key(dir.path(), slot, store);
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_TRUE(slot.holds_key());
      EXPECT_EQ(set_aside_count(dir.path()), 1u);
      EXPECT_TRUE(app::vault::vault_unlock(dir.path(), kNew));  // the same vault.json
      EXPECT_EQ(system.entries[user], c.service_after);
      const auto filed = shell::FileKeyring(file_path).read(user);
      EXPECT_EQ(filed.outcome == Shell::Found ? std::optional<std::string>(filed.secret) : std::nullopt,
                c.file_after == nullptr ? std::nullopt : std::optional<std::string>(c.file_after));
    }
    if (c.aside == Aside::OpensWithOld) {
      EXPECT_EQ(app::vault::vault_file_takes_password(aside, system.entries[user]).value_or(false),
                c.service_after == kOld);
    }
  }
}

// The fallback file holds the only copy of the password and is damaged while the service is away:
// a later key save sets the file aside, and the copy in it must still keep the vault from being
// set aside once the service is back and holds no copy.
TEST(DeviceKeyCopies, AFileSetAsideWithTheOnlyCopyKeepsTheVault) {
  constexpr const char* kPassword = "the vault's password";
  struct Case {
    const char* name;
    bool folder_at_backup;  // the damaged file then takes the first numbered name
    const char* aside;
  };
  const Case cases[] = {
      {"nothing at the backup's name", false, ".bad"},
      {"a folder at the backup's name", true, ".bad.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    {
      auto held = app::vault::VaultFileLock::acquire(dir.path()).value();
      ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), kPassword));
    }
    const std::string user = app::vault::device_vault_user(dir.path());
    const auto file_path = dir.path() / app::runtime::kKeyringFallbackFile;
    auto backup = file_path;
    backup += ".bad";
    if (c.folder_at_backup) std::filesystem::create_directories(backup / "kept");
    auto system_owner = std::make_unique<MapKeyring>();
    MapKeyring& system = *system_owner;
    system.reachable = false;
    ASSERT_TRUE(shell::FileKeyring(file_path).write(user, kPassword));
    std::ofstream(file_path, std::ios::app) << "\n{damage";
    shell::FallbackKeyring keyring(std::move(system_owner), std::make_unique<shell::FileKeyring>(file_path));
    ASSERT_TRUE(keyring.write("provider-key:deepseek", "sk-1"));  // the damaged file goes aside
    auto aside = file_path;
    aside += c.aside;
    ASSERT_TRUE(std::filesystem::is_regular_file(aside));

    system.reachable = true;
    app::runtime::KeyringCredentials store(keyring);
    app::vault::VaultKeySlot slot;
    const auto loaded = app::vault::load_device_key(dir.path(), slot, store);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find(aside.filename().string()), std::string::npos)
        << loaded.error().message;
    EXPECT_EQ(set_aside_count(dir.path()), 0u);
    EXPECT_TRUE(app::vault::vault_unlock(dir.path(), kPassword));  // the same vault.json
    // Another key the file never held is read from the service as before.
    system.entries["provider-key:openai"] = "sk-2";
    EXPECT_EQ(keyring.read("provider-key:openai").secret, "sk-2");
    EXPECT_EQ(keyring.read("provider-key:deepseek").secret, "sk-1");
  }
}

}  // namespace
