/*
 * Covers identity seeds at rest and on the move: creating, listing and loading them in a vault,
 * then exporting them under a backup password and importing them into another vault. In a vault
 * each seed is sealed under the vault key in a file named after the id derived from the seed. A
 * backup is base64 text over a version byte, a 16-byte salt and a sealed list of seeds, whose key
 * comes from the password and the salt. The last tests build such a backup by hand and pin the
 * list's JSON form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/vault/backup.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "base/encoding.hpp"
#include "crypto/random.hpp"
#include "temp_data_dir.hpp"

namespace identity_backup_test {

namespace v = app::vault;
using vault_testing::TempDataDir;

// An unlocked vault without a password: a random key goes straight into the slot, so no slow key
// derivation runs. Some calls take the slot and others the key itself, and both must hold the same
// key for files written through one to open through the other.
struct UnlockedVault {
  TempDataDir dir;
  v::VaultKeySlot slot;
  crypto::SecretKey key = crypto::SecretKey::random();
  UnlockedVault() { slot.store(key); }
};

TEST(Identities, CreateListAndLoad) {
  UnlockedVault vault;
  v::VaultKeySlot locked;
  EXPECT_EQ(v::vault_list_identities(vault.dir.path(), locked).error().message, "未解锁，请先输入主口令");
  EXPECT_EQ(v::vault_create_identity(vault.dir.path(), locked).error().message, "未解锁，请先输入主口令");
  EXPECT_TRUE(v::vault_list_identities(vault.dir.path(), vault.slot).value().empty());

  const auto a = v::vault_create_identity(vault.dir.path(), vault.slot).value();
  const auto b = v::vault_create_identity(vault.dir.path(), vault.slot).value();
  ASSERT_EQ(a.size(), 64u);
  // The sealed file is 72 bytes for a 32-byte seed, so sealing adds 40.
  EXPECT_EQ(std::filesystem::file_size(vault.dir / "identities" / (a + ".enc")), 72u);
  // A device file of an identity lists it once; stray names are not identities.
  std::filesystem::create_directories(vault.dir / "devices");
  // The content is no valid sealed data, yet the id is listed below: listing goes by file names
  // and does not open the files.
  vault_testing::write_file(vault.dir / "devices" / (a + ".dev.enc"), "x");
  const std::string c(64, 'c');
  vault_testing::write_file(vault.dir / "devices" / (c + ".dev.enc"), "x");
  // Neither name counts as an identity: the first has the right length but an upper-case
  // extension, the second is not a 64-character id.
  vault_testing::write_file(vault.dir / "identities" / (std::string(64, 'd') + ".ENC"), "x");
  vault_testing::write_file(vault.dir / "identities" / "short.enc", "x");

  std::vector<std::string> expected{a, b, c};
  // New ids are random, so the expected list is sorted to match the order the listing returns.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(v::vault_list_identities(vault.dir.path(), vault.slot).value(), expected);

  const auto seed = v::load_identity_seed(vault.dir.path(), vault.key, a).value();
  EXPECT_EQ(v::identity_id_of(seed), a);
  EXPECT_EQ(v::load_identity_seed(vault.dir.path(), vault.key, std::string(64, 'e')).error().message,
            "用户身份不存在（可能已删除）");
  EXPECT_EQ(v::load_identity_seed(vault.dir.path(), crypto::SecretKey::random(), a).error().message,
            "解密失败（口令错误或数据损坏）");
  // Sealed under the right key but one byte short, so the file decrypts and only the length check
  // can refuse it.
  vault_testing::write_file(vault.dir / "identities" / (b + ".enc"),
                            v::vault_seal(vault.key, crypto::random_bytes(31)).value());
  EXPECT_EQ(v::load_identity_seed(vault.dir.path(), vault.key, b).error().message, "种子长度异常");
}

TEST(Identities, StoreSeedRefusesWhatItCannotStore) {
  UnlockedVault vault;
  const auto dir = vault.dir / "identities";
  std::filesystem::create_directories(dir);
  for (std::size_t size : {31u, 33u}) {
    EXPECT_EQ(v::store_identity_seed(vault.key, dir, crypto::random_bytes(size)).error().message,
              "种子长度异常");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The target folder must already exist; storing a seed fails and does not create it.
  EXPECT_FALSE(v::store_identity_seed(vault.key, vault.dir / "missing", crypto::random_bytes(32)));
  EXPECT_FALSE(std::filesystem::exists(vault.dir / "missing"));

  const auto seed = crypto::random_bytes(32);
  ASSERT_TRUE(v::store_identity_seed(vault.key, dir, seed));
  const auto path = dir / (v::identity_id_of(*crypto::SecretKey::from_bytes(seed)) + ".enc");
  const auto first = vault_testing::read_file(path);
  ASSERT_TRUE(v::store_identity_seed(vault.key, dir, seed));
  EXPECT_NE(vault_testing::read_file(path), first);  // fresh nonce, same name
}

TEST(Backup, ExportOnOneMachineImportOnAnother) {
  UnlockedVault here;
  EXPECT_EQ(v::vault_export_backup(here.dir.path(), here.key, "pw").error().message, "没有可导出的身份");
  const auto a = v::vault_create_identity(here.dir.path(), here.slot).value();
  const auto b = v::vault_create_identity(here.dir.path(), here.slot).value();
  // An identity file that cannot be opened is left out of the backup and does not fail the export,
  // which is why the import below counts two.
  vault_testing::write_file(here.dir / "identities" / (std::string(64, 'f') + ".enc"), "damaged");
  const auto text = v::vault_export_backup(here.dir.path(), here.key, "backup-pw").value();

  UnlockedVault there;
  EXPECT_EQ(v::vault_import_backup(there.dir.path(), there.key, text, "wrong").error().message,
            "备份口令错误或数据损坏");
  // A wrong password is noticed before anything is written, so not even the folder appears.
  EXPECT_FALSE(std::filesystem::exists(there.dir / "identities"));
  EXPECT_EQ(v::vault_import_backup(there.dir.path(), there.key, " \n" + text + "\r\n ", "backup-pw").value(),
            2u);
  // The two vaults have different random keys, so equal seeds here show that the import sealed
  // them again under the receiving vault's key.
  for (const auto& id : {a, b}) {
    EXPECT_TRUE(std::ranges::equal(v::load_identity_seed(there.dir.path(), there.key, id).value().view(),
                                   v::load_identity_seed(here.dir.path(), here.key, id).value().view()));
  }
}

TEST(Backup, ImportRefusesBadText) {
  UnlockedVault vault;
  base::Bytes v2(41, 0);
  v2[0] = 2;
  base::Bytes v1 = v2;
  v1[0] = 1;
  // White space is trimmed only at the ends, so a line break inside is refused although both
  // halves are valid base64. 40 bytes are too few and 41 are enough to reach the version check.
  // The last case passes that check, but after the version byte and the salt only 41 - 1 - 16 = 24
  // bytes remain, fewer than the 40 that sealing adds, so it cannot open.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"AAAA\nAAAA", "备份数据格式错误"},
      {"AAA", "备份数据格式错误"},
      {base::base64_encode(base::Bytes(40, 1)), "备份数据不完整"},
      {base::base64_encode(v2), "不支持的备份版本"},
      {base::base64_encode(v1), "备份口令错误或数据损坏"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::vault_import_backup(vault.dir.path(), vault.key, c.text, "pw").error().message, c.error)
        << c.text;
  }
}

// A backup list made by hand: seeds of another length are skipped, pk is not trusted.
TEST(Backup, ImportCountsOnlyWholeSeedsAndNamesFilesBySeed) {
  UnlockedVault vault;
  const auto seed = crypto::random_bytes(32);
  const std::string list =
      v::encode_backup_list({{"p", crypto::random_bytes(31)}, {std::string(64, 'a'), seed}});
  const base::Bytes salt(16, 3);
  // These parameters have to equal the ones the import derives with, since the backup bytes carry
  // only the salt; any other value would give another key and a password error.
  const auto key = v::derive_password_key("pw", salt, 65536, 3, 1).value();
  base::Bytes bytes{1};
  bytes.insert(bytes.end(), salt.begin(), salt.end());
  const auto sealed = v::vault_seal(key, base::as_bytes(list)).value();
  bytes.insert(bytes.end(), sealed.begin(), sealed.end());

  // The 31-byte seed is passed over without failing the import, so one of the two entries counts.
  EXPECT_EQ(v::vault_import_backup(vault.dir.path(), vault.key, base::base64_encode(bytes), "pw").value(),
            1u);
  const auto id = v::identity_id_of(*crypto::SecretKey::from_bytes(seed));
  EXPECT_TRUE(std::filesystem::exists(vault.dir / "identities" / (id + ".enc")));
  EXPECT_FALSE(std::filesystem::exists(vault.dir / "identities" / (std::string(64, 'a') + ".enc")));
}

TEST(BackupList, Codec) {
  struct Case {
    const char* text;
    bool ok;
  };
  // An entry may be an object, whose unknown fields are ignored, or an array of exactly pk and
  // seed. The seed must be an array of numbers from 0 to 255, so base64 text and 256 are refused.
  // Its length is not checked at this level; the import does that.
  const Case cases[] = {
      {"[]", true},
      {R"([{"seed":[1],"pk":"p","note":true}])", true},
      {R"([["p",[1,2]]])", true},
      {R"([["p"]])", false},
      {R"([["p",[1],3]])", false},
      {R"([{"pk":"p"}])", false},
      {R"([{"pk":"p","seed":"AQ=="}])", false},
      {R"([{"pk":"p","seed":[256]}])", false},
      {R"({"pk":"p","seed":[1]})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(v::parse_backup_list(base::as_bytes(c.text)).has_value(), c.ok) << c.text;
  const std::vector<v::BackupSeed> list{{"p", {1, 2}}, {"q", {}}};
  const auto text = v::encode_backup_list(list);
  // The exact text is pinned: entries are written as objects, pk before seed, without spaces, and
  // an empty seed survives the round trip.
  EXPECT_EQ(text, R"([{"pk":"p","seed":[1,2]},{"pk":"q","seed":[]}])");
  EXPECT_EQ(v::parse_backup_list(base::as_bytes(text)).value(), list);
}

}  // namespace identity_backup_test
