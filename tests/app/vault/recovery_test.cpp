/*
 * Exercises recovery codes on the vault functions themselves, with no commands or credential store
 * in between. Each test holds the vault's file lock on a fresh directory and hands it to the
 * set-up, generate and recover calls, while unlocking needs only the directory. One test follows a
 * code from its making to a password reset; the other never sets up a vault, so its errors show
 * that a phrase is judged before the vault is looked at.
 */
#include "app/vault/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "app/vault/bip39.hpp"
#include "app/vault/vault.hpp"
#include "base/encoding.hpp"
#include "crypto/random.hpp"
#include "temp_data_dir.hpp"

namespace recovery_test {

namespace v = app::vault;
using vault_testing::TempDataDir;

TEST(Recovery, CodeRoundTripResetsThePassword) {
  TempDataDir dir;
  auto held = v::VaultFileLock::acquire(dir.path()).value();
  const auto key = v::vault_setup(held, dir.path(), "old").value();
  EXPECT_EQ(
      v::vault_recover(held, dir.path(), v::bip39_mnemonic(crypto::random_bytes(32)), "x").error().message,
      "本机未设置恢复码，无法用它恢复");

  const auto first = v::generate_recovery_code(held, dir.path(), key).value();
  const auto code = v::generate_recovery_code(held, dir.path(), key).value();
  // 24 words are joined by 23 single spaces.
  EXPECT_EQ(std::count(code.begin(), code.end(), ' '), 23);
  EXPECT_TRUE(v::vault_has_recovery(dir.path()));
  // Making the second code replaced the first, which is well formed but no longer fits.
  EXPECT_EQ(v::vault_recover(held, dir.path(), first, "new").error().message, "恢复码不匹配");

  // Capitals, tripled spaces and blank ends must all read as the same code.
  std::string shouted = "  ";
  for (char c : code)
    shouted += c == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(c)));
  auto recovered = v::vault_recover(held, dir.path(), shouted + "\n", "new");
  ASSERT_TRUE(recovered) << recovered.error().message;
  // A reset changes the password, not the vault key, so whatever the key sealed still opens.
  EXPECT_TRUE(std::ranges::equal(recovered->view(), key.view()));
  EXPECT_EQ(v::vault_unlock(dir.path(), "old").error().message, "主口令错误");
  EXPECT_TRUE(std::ranges::equal(v::vault_unlock(dir.path(), "new").value().view(), key.view()));
  // The same code stays valid after it was used.
  EXPECT_TRUE(v::vault_recover(held, dir.path(), code, "newer"));
}

TEST(Recovery, RefusesPhrasesThatAreNotA24WordCode) {
  TempDataDir dir;
  auto held = v::VaultFileLock::acquire(dir.path()).value();
  // 16 random bytes make a 12-word phrase with a good checksum, so only its length is refused; 24
  // times "abandon" has the length but not the checksum.
  const struct {
    std::string phrase;
    const char* error;
  } cases[] = {
      {v::bip39_mnemonic(crypto::random_bytes(16)), "恢复码长度不符（应为 24 词）"},
      {"zoo zoo zoo", "恢复码无效"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "恢复码无效"},
      {"", "恢复码无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v::vault_recover(held, dir.path(), c.phrase, "x").error().message, c.error) << c.phrase;
  }
}

}  // namespace recovery_test
