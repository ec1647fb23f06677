/*
 * Runs the vault commands on a fresh directory and an in-memory credential store, then checks
 * their answers, the files and the audit lines left behind. A second Session on the same directory
 * and store plays a restart: only the key slot starts empty. Vaults made by setup_master have a
 * password the test picks; for those made by ensure_device the test takes it from the store. The
 * last test instead forks a child that rewrites the files until it is killed.
 */
#include "app/vault/vault_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/vault/audit_log.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_meta.hpp"
#include "memory_credential_store.hpp"
#include "temp_data_dir.hpp"

namespace vault_commands_test {

namespace v = app::vault;
namespace cmd = app::vault::commands;
using vault_testing::MemoryCredentialStore;
using vault_testing::TempDataDir;

// One run of the application on a data directory: its own vault-key slot, the machine's store.
struct Session {
  // Declared before ctx, which is built from it: members are initialised in this order. Commands
  // given ctx fill and empty this same slot.
  v::VaultKeySlot slot;
  v::VaultContext ctx;
  int openings = 0;  // the slot's watcher: every command that opened the vault
  Session(const TempDataDir& dir, MemoryCredentialStore& store) : ctx{dir.path(), slot, store} {
    // The callback keeps this pointer, so a Session must stay where it was built and not be copied
    // or moved.
    slot.on_store([this] { ++openings; });
  }
};

// The audit events oldest first, without their leading stamp. The log is read newest first, hence
// the reversal. Each line is cut after its first space, so "T e60" becomes "e60"; a line with no
// space stays whole, because npos + 1 wraps to 0.
std::vector<std::string> events(const TempDataDir& dir) {
  std::vector<std::string> out;
  for (const auto& line : v::read_audit_log(dir.path(), 1000)) out.push_back(line.substr(line.find(' ') + 1));
  std::reverse(out.begin(), out.end());
  return out;
}

TEST(VaultCommands, SetUpStatusLockedCommandsAndUnlock) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  EXPECT_EQ(cmd::auth_status(s.ctx).value().dump(),
            R"({"masterSet":false,"unlocked":false,"hasRecovery":false})");
  EXPECT_EQ(cmd::unlock(s.ctx, "pw").error().message, "尚未设置主口令");
  // These three commands share one signature, so a list of function pointers covers them;
  // export_backup also takes a password and is checked on its own.
  for (auto* locked_cmd : {&cmd::create_identity, &cmd::list_identities, &cmd::generate_recovery}) {
    EXPECT_EQ((*locked_cmd)(s.ctx).error().message, "未解锁，请先输入主口令");
  }
  EXPECT_EQ(cmd::export_backup(s.ctx, "pw").error().message, "未解锁，请先输入主口令");

  EXPECT_TRUE(cmd::setup_master(s.ctx, "pw").value().is_null());
  EXPECT_EQ(cmd::setup_master(s.ctx, "other").error().message, "已设置主口令");
  EXPECT_EQ(cmd::auth_status(s.ctx).value().dump(),
            R"({"masterSet":true,"unlocked":true,"hasRecovery":false})");
  EXPECT_TRUE(cmd::list_identities(s.ctx).value().is_array());
  EXPECT_TRUE(cmd::list_identities(s.ctx).value().empty());

  const auto key = s.slot.copy().value();
  EXPECT_EQ(cmd::unlock(s.ctx, "wrong").error().message, "主口令错误");
  EXPECT_TRUE(std::ranges::equal(s.slot.copy()->view(), key.view()));  // still unlocked
  EXPECT_TRUE(cmd::unlock(s.ctx, "pw"));
  EXPECT_EQ(s.openings, 2);  // the set-up and the unlock; not the failed unlocks
  // The first unlock:fail is the try before any password was set. The refused second set-up and
  // the commands refused while locked leave no line.
  EXPECT_EQ(events(dir), (std::vector<std::string>{"unlock:fail", "setup", "unlock:fail", "unlock:ok"}));
}

TEST(VaultCommands, LockEmptiesTheSlotUntilTheNextUnlock) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  ASSERT_TRUE(cmd::setup_master(s.ctx, "pw"));
  const auto id = cmd::create_identity(s.ctx).value().get<std::string>();
  EXPECT_TRUE(cmd::lock(s.ctx).value().is_null());
  EXPECT_FALSE(s.slot.holds_key());
  EXPECT_EQ(cmd::auth_status(s.ctx).value()["unlocked"], false);
  for (auto* locked_cmd : {&cmd::create_identity, &cmd::list_identities, &cmd::generate_recovery}) {
    EXPECT_EQ((*locked_cmd)(s.ctx).error().message, "未解锁，请先输入主口令");
  }
  EXPECT_TRUE(cmd::lock(s.ctx).value().is_null());  // locking a locked vault is no failure
  EXPECT_EQ(cmd::unlock(s.ctx, "wrong").error().message, "主口令错误");
  EXPECT_FALSE(s.slot.holds_key());
  ASSERT_TRUE(cmd::unlock(s.ctx, "pw"));
  // The identity made before the lock is listed again, so the unlock brought back access to the
  // same vault.
  EXPECT_EQ(cmd::list_identities(s.ctx).value(), base::Json::array({id}));
  // Both locks are logged, including the one that found the vault locked already.
  EXPECT_EQ(events(dir), (std::vector<std::string>{"setup", "lock", "lock", "unlock:fail", "unlock:ok"}));
}

TEST(VaultCommands, ReadAuditAnswersTheNewest60) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  EXPECT_EQ(cmd::read_audit(s.ctx).value().dump(), "[]");
  // One more than the limit: e60 down to e1 are answered and e0 drops out.
  for (int i = 0; i < 61; ++i) v::audit_log_append(dir.path(), "e" + std::to_string(i));
  const auto lines = cmd::read_audit(s.ctx).value();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_TRUE(lines[0].get<std::string>().ends_with(" e60"));
}

// Export and import through the commands, with their audit lines.
TEST(VaultCommands, BackupRoundTrip) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  ASSERT_TRUE(cmd::ensure_device(s.ctx));
  const auto a = cmd::create_identity(s.ctx).value().get<std::string>();
  const auto b = cmd::create_identity(s.ctx).value().get<std::string>();
  const auto text = cmd::export_backup(s.ctx, "backup").value().get<std::string>();
  EXPECT_EQ(cmd::import_backup(s.ctx, text, "nope").error().message, "备份口令错误或数据损坏");
  // Importing over identities that are already there still counts both; the list below shows that
  // no duplicates arise.
  EXPECT_EQ(cmd::import_backup(s.ctx, text, "backup").value(), 2);
  EXPECT_EQ(events(dir), (std::vector<std::string>{"backup:export", "backup:import:2"}));
  std::vector<std::string> ids{a, b};
  // The list comes back sorted by id, which need not be the order of creation.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(cmd::list_identities(s.ctx).value(), base::Json(ids));
}

// The scenario that lost identities: a changed master password, then the next start.
TEST(VaultCommands, ChangedPasswordOrRecoveryStillOpensEveryIdentityAfterRestart) {
  TempDataDir dir;
  MemoryCredentialStore store;
  std::vector<std::string> ids;
  std::string code;
  {
    Session s(dir, store);
    ASSERT_TRUE(cmd::ensure_device(s.ctx));
    for (int i = 0; i < 3; ++i) ids.push_back(cmd::create_identity(s.ctx).value().get<std::string>());
    code = cmd::generate_recovery(s.ctx).value().get<std::string>();
    // ensure_device made this password itself and kept it in the store, the only place the test
    // can learn it from.
    const std::string device_password = store.entries.begin()->second;
    EXPECT_EQ(cmd::change_master(s.ctx, "wrong", "Chosen#Pass1").error().message, "主口令错误");
    ASSERT_TRUE(cmd::change_master(s.ctx, device_password, "Chosen#Pass1"));
    EXPECT_EQ(cmd::auth_status(s.ctx).value().dump(),
              R"({"masterSet":true,"unlocked":true,"hasRecovery":true})");
    EXPECT_TRUE(cmd::export_backup(s.ctx, "backup"));  // still unlocked, no new unlock needed
  }
  // Plays the next start: an empty slot that ensure_device must fill using the kept password. A
  // vault.json.legacy- file would mean the old vault was set aside instead of opened. An ASSERT in
  // here leaves only the lambda, not the test.
  auto opens_everything = [&] {
    Session s(dir, store);
    ASSERT_TRUE(cmd::ensure_device(s.ctx));
    const auto key = s.slot.copy().value();
    for (const auto& id : ids) EXPECT_TRUE(v::load_identity_seed(dir.path(), key, id)) << id;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("vault.json.legacy-"));
    }
  };
  opens_everything();
  {
    Session s(dir, store);
    EXPECT_EQ(cmd::recover(s.ctx, "abandon", "x").error().message, "恢复码无效");
    // Runs on a locked session, as for a person who forgot the password. The start that follows
    // succeeds only if the new password was also kept where ensure_device finds it.
    ASSERT_TRUE(cmd::recover(s.ctx, code, "After#Recovery2"));
    EXPECT_FALSE(s.slot.holds_key());  // recovering does not unlock
  }
  opens_everything();
  // The wrong password and the invalid code add no lines.
  EXPECT_EQ(events(dir), (std::vector<std::string>{"recovery:generate", "change_master", "backup:export",
                                                   "recovery:reset"}));
}

TEST(VaultCommands, ChangeThatCannotKeepItsPasswordIsUndone) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  ASSERT_TRUE(cmd::ensure_device(s.ctx));
  const std::string device_password = store.entries.begin()->second;
  const std::string before = vault_testing::read_file(dir / "vault.json");
  store.refuse_writes = true;
  // A directory standing at the file's path makes writing there fail, so with refuse_writes the
  // new password has nowhere to go.
  std::filesystem::create_directories(dir / "device.key");  // the fallback file cannot be written either
  EXPECT_FALSE(cmd::change_master(s.ctx, device_password, "new"));
  // Compared as parsed values, so the layout of the restored file does not matter.
  EXPECT_EQ(v::vault_meta_load(dir.path()).value(), v::parse_vault_meta(before).value());
  EXPECT_TRUE(v::vault_unlock(dir.path(), device_password));
  EXPECT_TRUE(events(dir).empty());
}

TEST(VaultCommands, KeyringUnavailableAtStartSetsNothingAside) {
  TempDataDir dir;
  MemoryCredentialStore store;
  {
    Session s(dir, store);
    ASSERT_TRUE(cmd::ensure_device(s.ctx));
    ASSERT_TRUE(cmd::create_identity(s.ctx));
  }
  const std::string before = vault_testing::read_file(dir / "vault.json");
  // Unavailable is not Absent: a store that cannot be read says nothing about whether the password
  // is lost, so the vault must stay as it is.
  store.read_failure = "org.freedesktop.DBus.Error.ServiceUnknown";
  Session s(dir, store);
  EXPECT_EQ(cmd::ensure_device(s.ctx).error().message,
            "无法读取系统钥匙串，请允许本应用访问后重试：org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vault.json.legacy-"));
  }
  // The vault still counts as set up although it cannot be opened now, so no new one may be put
  // over it.
  EXPECT_EQ(cmd::setup_master(s.ctx, "x").error().message, "已设置主口令");
}

// A process killed while it rewrites the vault and identity files leaves whole files behind.
TEST(VaultCommands, KillDuringWritesLeavesNoDamagedFile) {
  TempDataDir dir;
  MemoryCredentialStore store;
  Session s(dir, store);
  ASSERT_TRUE(cmd::setup_master(s.ctx, "pw"));
  const auto key = s.slot.copy().value();
  const auto seed = crypto::SecretKey::random();
  const auto identities = dir / "identities";

  // The child reports through this pipe once it is in the middle of its writes.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto meta = v::vault_meta_load(dir.path()).value();
    for (int i = 0;; ++i) {
      // The length runs from 72 to 121 bytes and the fill byte changes each round, so successive
      // files differ in size and content. The password's own fields stay as they were, which lets
      // "pw" unlock whichever version survives.
      meta.recovery_vk = base::Bytes(static_cast<std::size_t>(72 + i % 50), static_cast<std::uint8_t>(i));
      (void)v::vault_meta_save(dir.path(), meta);
      (void)v::store_identity_seed(key, identities, seed.view());
      if (i == 20) (void)!::write(ready[1], "x", 1);  // busy writing: the parent may kill now
      // _exit runs no destructors, so the child does not remove the directory the parent is still
      // using.
      if (i > 100000) ::_exit(0);                     // the parent is gone: do not run forever
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child has done 21 rounds. If the child dies earlier, the read returns 0
  // rather than hanging, because the parent closed its own write end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  auto meta = v::vault_meta_load(dir.path());
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_TRUE(v::vault_unlock(dir.path(), "pw"));
  // Each round stored the same seed, so its one id must still load.
  EXPECT_TRUE(v::load_identity_seed(dir.path(), key, v::identity_id_of(seed)));
}

}  // namespace vault_commands_test
