#include "app/vault/vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/vault/identity_store.hpp"
#include "app/vault/vault_meta.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"
#include "temp_data_dir.hpp"

namespace vault_test {

namespace v = app::vault;
using vault_testing::TempDataDir;

crypto::SecretKey setup(const TempDataDir& dir, std::string_view password) {
  auto held = v::VaultFileLock::acquire(dir.path()).value();
  return v::vault_setup(held, dir.path(), password).value();
}

TEST(VaultSeal, OpensOnlyWhatItSealed) {
  const auto key = crypto::SecretKey::random();
  const base::Bytes plain{1, 2, 3};
  const auto a = v::vault_seal(key, plain).value();
  const auto b = v::vault_seal(key, plain).value();
  EXPECT_EQ(a.size(), plain.size() + 40);
  EXPECT_NE(a, b);
  EXPECT_EQ(v::vault_open(key, a).value(), plain);

  EXPECT_EQ(v::vault_open(key, base::Bytes(23)).error().message, "密文过短");
  for (std::size_t size : {24u, 39u}) {
    EXPECT_EQ(v::vault_open(key, base::Bytes(size)).error().message, "解密失败（口令错误或数据损坏）");
  }
  for (std::size_t i = 0; i < a.size(); i += 7) {
    auto flipped = a;
    flipped[i] ^= 0x10;
    EXPECT_EQ(v::vault_open(key, flipped).error().message, "解密失败（口令错误或数据损坏）") << i;
  }
}

TEST(Vault, SetUpThenUnlockWithTheSamePasswordOnly) {
  TempDataDir dir;
  EXPECT_FALSE(v::vault_is_set_up(dir.path()));
  EXPECT_EQ(v::vault_unlock(dir.path(), "x").error().message, "尚未设置主口令");
  const auto key = setup(dir, "");  // an empty password is a password
  EXPECT_TRUE(v::vault_is_set_up(dir.path()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "identities"));
  EXPECT_TRUE(std::ranges::equal(v::vault_unlock(dir.path(), "").value().view(), key.view()));
  EXPECT_EQ(v::vault_unlock(dir.path(), "wrong").error().message, "主口令错误");

  const auto meta = v::vault_meta_load(dir.path()).value();
  EXPECT_EQ(meta.kdf, (v::Kdf{"argon2id", 65536, 3, 1, meta.kdf.salt}));
  EXPECT_EQ(meta.kdf.salt.size(), 16u);
  EXPECT_EQ(meta.verifier.size(), 56u);
  EXPECT_EQ(meta.wrapped_vk.size(), 72u);
  EXPECT_FALSE(v::vault_has_recovery(dir.path()));

  const std::string before = vault_testing::read_file(dir / "vault.json");
  auto held = v::VaultFileLock::acquire(dir.path()).value();
  EXPECT_EQ(v::vault_setup(held, dir.path(), "other").error().message, "已设置主口令");
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), before);
}

// A description written with other parameters than ours: unlocking uses what the file says, and
// parameters out of bounds are refused before any memory is spent.
TEST(Vault, UnlockUsesTheStoredParametersWithinBounds) {
  const auto vault_key = crypto::SecretKey::random();
  const base::Bytes salt(16, 7);
  auto make = [&](const TempDataDir& dir, std::uint32_t m, std::uint32_t t, std::size_t vk_size) {
    v::VaultMeta meta{1, {"argon2id", m, t, 1, salt}, {}, {}, std::nullopt};
    auto pk = v::derive_password_key("pw", salt, 1024, 1, 1).value();
    meta.verifier = v::vault_seal(pk, base::as_bytes("quorvel-vault-v1")).value();
    meta.wrapped_vk = v::vault_seal(pk, base::ByteView(vault_key.view()).first(vk_size)).value();
    ASSERT_TRUE(v::vault_meta_save(dir.path(), meta));
  };
  struct Case {
    std::uint32_t m;
    std::uint32_t t;
    std::size_t vk_size;
    const char* error;
  };
  const Case cases[] = {
      {1024, 1, 32, nullptr},
      {1024, 1, 31, "保险库损坏"},
      {4, 1, 32, "Memory cost is too small"},
      {4u * 1024 * 1024, 1, 32, "Memory cost is too large"},
      {1024, 1000, 32, "Time cost is too large"},
  };
  for (const auto& c : cases) {
    TempDataDir dir;
    make(dir, c.m, c.t, c.vk_size);
    auto key = v::vault_unlock(dir.path(), "pw");
    if (c.error == nullptr) {
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_TRUE(std::ranges::equal(key->view(), vault_key.view()));
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, c.error);
    }
  }
}

TEST(Vault, DescriptionThatDoesNotParse) {
  TempDataDir dir;
  vault_testing::write_file(dir / "vault.json", "{\"version\":1");
  EXPECT_TRUE(v::vault_is_set_up(dir.path()));
  EXPECT_FALSE(v::vault_has_recovery(dir.path()));
  EXPECT_EQ(v::vault_unlock(dir.path(), "x").error().message,
            "EOF while parsing an object at line 1 column 12");
  vault_testing::write_file(dir / "vault.json", std::string("\xff\xfe"));
  EXPECT_EQ(v::vault_unlock(dir.path(), "x").error().message, "尚未设置主口令");
}

TEST(Vault, ChangingThePasswordKeepsTheKeyAndTheRecoveryEntry) {
  TempDataDir dir;
  const auto key = setup(dir, "old");
  auto meta = v::vault_meta_load(dir.path()).value();
  meta.recovery_vk = base::Bytes{1, 2, 3};
  ASSERT_TRUE(v::vault_meta_save(dir.path(), meta));

  auto held = v::VaultFileLock::acquire(dir.path()).value();
  const std::string before = vault_testing::read_file(dir / "vault.json");
  EXPECT_EQ(v::vault_change_password(held, dir.path(), "bad", "new").error().message, "主口令错误");
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), before);

  ASSERT_TRUE(v::vault_change_password(held, dir.path(), "old", "new"));
  EXPECT_EQ(v::vault_unlock(dir.path(), "old").error().message, "主口令错误");
  EXPECT_TRUE(std::ranges::equal(v::vault_unlock(dir.path(), "new").value().view(), key.view()));
  EXPECT_EQ(v::vault_meta_load(dir.path()).value().recovery_vk, meta.recovery_vk);
  EXPECT_NE(v::vault_meta_load(dir.path()).value().kdf.salt, meta.kdf.salt);
}

TEST(Vault, SetUpImportsLegacySeedsAndRemovesThemAfterwards) {
  TempDataDir dir;
  const auto seed_a = crypto::random_bytes(32);
  const auto seed_b = crypto::random_bytes(32);
  std::filesystem::create_directories(dir / "identities");
  vault_testing::write_file(dir / "quorvel.identity", seed_a);
  vault_testing::write_file(dir / "identities" / "a.seed", seed_b);
  vault_testing::write_file(dir / "identities" / "b.seed", crypto::random_bytes(33));

  const auto key = setup(dir, "pw");
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvel.identity"));
  EXPECT_FALSE(std::filesystem::exists(dir / "identities" / "a.seed"));
  EXPECT_TRUE(std::filesystem::exists(dir / "identities" / "b.seed"));
  for (const auto& seed : {seed_a, seed_b}) {
    const auto id = v::identity_id_of(*crypto::SecretKey::from_bytes(seed));
    auto opened = v::load_identity_seed(dir.path(), key, id);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(std::ranges::equal(opened->view(), seed));
  }
}

}  // namespace vault_test
