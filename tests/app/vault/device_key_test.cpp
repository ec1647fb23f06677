#include "app/vault/device_key.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/vault/identity_store.hpp"
#include "app/vault/set_aside_recovery.hpp"
#include "app/vault/vault.hpp"
#include "base/person_wait.hpp"
#include "memory_credential_store.hpp"
#include "temp_data_dir.hpp"

namespace device_key_test {

namespace v = app::vault;
using vault_testing::MemoryCredentialStore;
using vault_testing::TempDataDir;

std::vector<std::string> legacy_vaults(const TempDataDir& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("vault.json.legacy-")) out.push_back(name);
  }
  return out;
}

TEST(DeviceKey, FirstStartMakesAVaultAndTheSecondOpensIt) {
  TempDataDir dir;
  MemoryCredentialStore store;
  v::VaultKeySlot first;
  ASSERT_TRUE(v::load_device_key(dir.path(), first, store));
  ASSERT_TRUE(first.holds_key());
  EXPECT_TRUE(v::vault_is_set_up(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "device.key"));
  const auto user = v::device_vault_user(dir.path());
  EXPECT_EQ(user, "device-vault:" + dir.path().string());
  ASSERT_EQ(store.entries.count(user), 1u);
  EXPECT_EQ(store.entries[user].size(), 44u);
  const std::string id = v::vault_create_identity(dir.path(), first).value();

  // A stored password surrounded by white space still opens it; no new vault is made.
  store.entries[user] = "\n " + store.entries[user] + " \t";
  const std::string vault_before = vault_testing::read_file(dir / "vault.json");
  v::VaultKeySlot second;
  ASSERT_TRUE(v::load_device_key(dir.path(), second, store));
  EXPECT_TRUE(std::ranges::equal(second.copy()->view(), first.copy()->view()));
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), vault_before);
  EXPECT_TRUE(v::load_identity_seed(dir.path(), *second.copy(), id));
  EXPECT_TRUE(legacy_vaults(dir).empty());
}

TEST(DeviceKey, StoreThatRefusesWritesFallsBackToTheFile) {
  TempDataDir dir;
  MemoryCredentialStore store;
  store.refuse_writes = true;
  v::VaultKeySlot first;
  ASSERT_TRUE(v::load_device_key(dir.path(), first, store));
  ASSERT_TRUE(std::filesystem::exists(dir / "device.key"));
  EXPECT_EQ(std::filesystem::status(dir / "device.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(store.entries.empty());

  store.refuse_writes = false;
  v::VaultKeySlot second;
  ASSERT_TRUE(v::load_device_key(dir.path(), second, store));
  EXPECT_TRUE(std::ranges::equal(second.copy()->view(), first.copy()->view()));
  EXPECT_EQ(store.entries.size(), 1u);  // the password moved into the store
  EXPECT_FALSE(std::filesystem::exists(dir / "device.key"));
}

TEST(DeviceKey, VaultOfAnUnknownPasswordIsSetAsideWhenTheStoreAnswers) {
  TempDataDir dir;
  {
    auto held = v::VaultFileLock::acquire(dir.path()).value();
    ASSERT_TRUE(v::vault_setup(held, dir.path(), "user chosen"));
  }
  MemoryCredentialStore store;
  v::VaultKeySlot slot;
  ASSERT_TRUE(v::load_device_key(dir.path(), slot, store));
  EXPECT_EQ(legacy_vaults(dir).size(), 1u);
  EXPECT_TRUE(v::vault_is_set_up(dir.path()));
  EXPECT_TRUE(slot.holds_key());
}

TEST(DeviceKey, UnreachableStoreNeverSetsTheVaultAside) {
  TempDataDir dir;
  MemoryCredentialStore store;
  v::VaultKeySlot first;
  ASSERT_TRUE(v::load_device_key(dir.path(), first, store));
  const std::string before = vault_testing::read_file(dir / "vault.json");

  store.read_failure = "access denied";
  v::VaultKeySlot second;
  auto loaded = v::load_device_key(dir.path(), second, store);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "无法读取系统钥匙串，请允许本应用访问后重试：access denied");
  EXPECT_FALSE(second.holds_key());
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), before);
  EXPECT_TRUE(legacy_vaults(dir).empty());

  // While unlocked nothing asks the store.
  EXPECT_TRUE(v::load_device_key(dir.path(), first, store));
}

TEST(DeviceKey, ConcurrentFirstStartsMakeOneVault) {
  TempDataDir dir;
  MemoryCredentialStore store;  // the fake is not thread-safe; calls are serialised by the vault lock
  std::vector<v::VaultKeySlot> slots(4);
  std::vector<std::thread> threads;
  std::vector<int> ok(slots.size(), 0);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    threads.emplace_back([&, i] { ok[i] = v::load_device_key(dir.path(), slots[i], store).has_value(); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(ok[i]) << i;
    EXPECT_TRUE(std::ranges::equal(slots[i].copy()->view(), slots[0].copy()->view()));
  }
  EXPECT_TRUE(legacy_vaults(dir).empty());
  EXPECT_EQ(store.entries.size(), 1u);
}

// A store whose read that may ask the person waits for them (the keyring's unlock prompt) until
// the test gives the person's answer.
class PromptingStore : public MemoryCredentialStore {
 public:
  void read_each(std::string_view user, v::CredentialAsking asking,
                 const std::function<bool(const v::CredentialRead&)>& visit) override {
    if (asking != v::CredentialAsking::ThePerson)
      return MemoryCredentialStore::read_each(user, asking, visit);
    std::unique_lock held(lock_);
    ++asked_;
    changed_.notify_all();
    base::about_to_wait_for_person();
    changed_.wait(held, [&] { return answer_.has_value(); });
    const v::CredentialRead answer = *answer_;
    held.unlock();
    (void)visit(answer);
  }
  void answer(v::CredentialRead read) {
    std::lock_guard held(lock_);
    answer_ = std::move(read);
    changed_.notify_all();
  }
  void wait_asked(int count) {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return asked_ >= count; });
  }
  int asked() {
    std::lock_guard held(lock_);
    return asked_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int asked_ = 0;
  std::optional<v::CredentialRead> answer_;
};

// The start's opening of the vault waits on the person's unlock of the keyring when a log-in
// opens it too: the later call waits for the one under way (and says it waits for the person),
// the person is asked once, and both are given that answer, whether the keyring was unlocked or
// stayed locked.
TEST(DeviceKey, OverlappingOpeningsAskThePersonOnceAndShareTheAnswer) {
  using Outcome = v::CredentialRead::Outcome;
  TempDataDir dir;
  MemoryCredentialStore first_start;
  {
    v::VaultKeySlot slot;
    ASSERT_TRUE(v::load_device_key(dir.path(), slot, first_start));
  }
  const std::string password = first_start.entries.begin()->second;
  struct Case {
    const char* what;
    v::CredentialRead answer;
    const char* error;
  };
  const Case cases[] = {
      {"unlocked", {Outcome::Found, password, {}}, ""},
      {"left locked",
       {Outcome::Unavailable, {}, "系统钥匙串已锁定，请先解锁"},
       "无法读取系统钥匙串，请允许本应用访问后重试：系统钥匙串已锁定，请先解锁"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PromptingStore store;
    store.entries = first_start.entries;
    v::VaultKeySlot slot;
    std::optional<base::Status> start;
    std::optional<base::Status> log_in;
    std::thread page([&] { start = v::load_device_key(dir.path(), slot, store); });
    store.wait_asked(1);
    std::mutex lock;
    std::condition_variable changed;
    bool joined = false;
    std::thread route([&] {
      base::PersonWaitLetGo waits([&] {
        std::lock_guard held(lock);
        joined = true;
        changed.notify_all();
      });
      log_in = v::load_device_key(dir.path(), slot, store);
    });
    {
      std::unique_lock held(lock);
      changed.wait(held, [&] { return joined; });
    }
    store.answer(c.answer);
    page.join();
    route.join();
    EXPECT_EQ(store.asked(), 1);
    ASSERT_TRUE(start.has_value() && log_in.has_value());
    EXPECT_EQ(start->has_value(), std::string(c.error).empty());
    EXPECT_EQ(log_in->has_value(), start->has_value());
    if (!start->has_value()) {
      EXPECT_EQ(start->error().message, c.error);
      EXPECT_EQ(log_in->error().message, c.error);
    }
    EXPECT_EQ(slot.holds_key(), start->has_value());
  }
}

// The password file's name is wiped once the vault opens from the store: what is wiped is a file
// of its own at that name, never one a link there leads to or one another name shares.
TEST(DeviceKey, TheFileWipedAtTheNameIsNeverAnotherFile) {
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& target, const std::filesystem::path& at);
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](const std::filesystem::path& target, const std::filesystem::path& at) {
         std::filesystem::create_symlink(target, at);
       }},
      {"a second name of a file elsewhere",
       [](const std::filesystem::path& target, const std::filesystem::path& at) {
         std::filesystem::create_hard_link(target, at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDir dir;
    TempDataDir elsewhere;
    MemoryCredentialStore store;
    v::VaultKeySlot first;
    ASSERT_TRUE(v::load_device_key(dir.path(), first, store));
    const auto precious = elsewhere / "notes.txt";
    vault_testing::write_file(precious, std::string_view("the user's own text"));
    c.plant(precious, dir / "device.key");
    v::VaultKeySlot second;
    ASSERT_TRUE(v::load_device_key(dir.path(), second, store));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "device.key")));
    EXPECT_EQ(vault_testing::read_file(precious), "the user's own text");
  }
}

// While it lives, permissions bind this process even when it runs as root: the capabilities that
// pass over them are dropped from its effective set, and raised again at its end.
class PermissionsBind {
 public:
  PermissionsBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    held_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~PermissionsBind() {
    if (held_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  PermissionsBind(const PermissionsBind&) = delete;
  PermissionsBind& operator=(const PermissionsBind&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool held_ = false;
};

// A data folder whose vault opens with kNew from device.key while the store keeps `stale`, and
// `set_aside` vaults set aside at earlier moments: the oldest opens with kOld, the others (copies
// of one vault, so that one derivation makes them all) with kOther.
constexpr const char* kNew = "the current vault's password";
constexpr const char* kOld = "the oldest vault's password";
constexpr const char* kOther = "another vault's password";
void plant_vaults(const TempDataDir& dir, MemoryCredentialStore& store, std::string_view stale,
                  std::size_t set_aside) {
  const auto aside_at = [&](std::size_t i) {
    return dir / ("vault.json.legacy-" + std::to_string(1767000000000 + i));
  };
  auto held = v::VaultFileLock::acquire(dir.path()).value();
  ASSERT_TRUE(v::vault_setup(held, dir.path(), kOld));
  std::filesystem::rename(dir / "vault.json", aside_at(0));
  if (set_aside > 1) {
    ASSERT_TRUE(v::vault_setup(held, dir.path(), kOther));
    std::filesystem::rename(dir / "vault.json", aside_at(1));
    for (std::size_t i = 2; i < set_aside; ++i) std::filesystem::copy_file(aside_at(1), aside_at(i));
  }
  ASSERT_TRUE(v::vault_setup(held, dir.path(), kNew));
  vault_testing::write_file(dir / "device.key", std::string_view(kNew));
  store.entries[v::device_vault_user(dir.path())] = std::string(stale);
}

// The folder can be opened by name but not listed: which vaults lie set aside is not known, so the
// store's copy, which opens the one set aside, stays, and the vault still opens from device.key.
TEST(DeviceKey, ACopyStaysWhenTheSetAsideVaultsCannotBeListed) {
  TempDataDir dir;
  MemoryCredentialStore store;
  plant_vaults(dir, store, kOld, 1);
  const auto user = v::device_vault_user(dir.path());
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
  v::VaultKeySlot slot;
  base::Status loaded;
  base::Result<std::vector<std::filesystem::path>> listed;
  {
    PermissionsBind bind;
    listed = v::set_aside_vaults(dir.path());
    loaded = v::load_device_key(dir.path(), slot, store);
  }
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message.rfind("无法列出数据目录中的旧保险库：", 0), 0u) << listed.error().message;
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(slot.holds_key());
  EXPECT_EQ(store.entries[user], kOld);
  EXPECT_EQ(vault_testing::read_file(dir / "device.key"), kNew);
  EXPECT_EQ(legacy_vaults(dir).size(), 1u);
}

// A copy is replaced only once every set-aside vault it could open was tried; where more lie than
// are tried (each costs a key derivation at every start), it stays.
TEST(DeviceKey, ACopyIsReplacedOnlyWhenEverySetAsideVaultWasTried) {
  constexpr const char* kNothing = "a password of no vault";
  struct Case {
    const char* name;
    const char* stale;
    std::size_t set_aside;
    bool replaced;
  };
  const Case cases[] = {
      {"the copy opens the oldest of as many as are tried", kOld, v::kMostSetAsideVaultsTried, false},
      {"the copy opens none of as many as are tried", kNothing, v::kMostSetAsideVaultsTried, true},
      {"more lie set aside than are tried", kNothing, v::kMostSetAsideVaultsTried + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDataDir dir;
    MemoryCredentialStore store;
    plant_vaults(dir, store, c.stale, c.set_aside);
    v::VaultKeySlot slot;
    const auto loaded = v::load_device_key(dir.path(), slot, store);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(store.entries[v::device_vault_user(dir.path())], c.replaced ? kNew : c.stale);
    EXPECT_EQ(std::filesystem::exists(dir / "device.key"), !c.replaced);
    EXPECT_EQ(legacy_vaults(dir).size(), c.set_aside);
  }
}

}  // namespace device_key_test
