/*
 * Checks how a text of 64 hexadecimal digits becomes a public key and which error text a bad one
 * gets, then the helpers around the application state: the copy of the vault key, the public key
 * derived from a seed, the clock and the data directory. The parsing tests build their inputs from
 * one lower-case id, so each case differs from a good id in one known way. The directory test
 * changes the process environment and puts it back.
 */
#include "app/state/app_state.hpp"

#include <gtest/gtest.h>

#include "app/state/entity_id.hpp"
#include "crypto/ed25519.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::state::parse_entity_id;

const std::string kLowerId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ParseEntityId, AcceptsHexInAnyCaseWithSurroundingWhiteSpace) {
  crypto::PublicKey expected{};
  // Gives 00, 11 up to ff and starts again at byte 16, the bytes that kLowerId spells: for i = 18
  // it is 2 * 0x11 = 0x22.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  const std::string mixed = "00112233445566778899AaBbCcDdEeFf00112233445566778899aabbccddeeff";
  // The last text is wrapped in U+3000 and U+00A0, which a trim of ASCII white space would leave
  // in place.
  for (const std::string& text : {kLowerId, mixed, " \t" + kLowerId + "\n", "\u3000" + kLowerId + "\u00a0"}) {
    auto id = parse_entity_id(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(*id, expected);
  }
}

TEST(ParseEntityId, RefusesWithTheTextOfTheFault) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Length is judged before digits, and in bytes. White space is dropped at the ends only: the
  // fifth case keeps 31 + 1 + 32 = 64 bytes and so fails on its inner space as a bad digit.
  const Case cases[] = {
      {kLowerId.substr(1), app::state::kEntityIdLengthText},
      {kLowerId + "0", app::state::kEntityIdLengthText},
      {"", app::state::kEntityIdLengthText},
      {"g" + kLowerId.substr(1), app::state::kEntityIdHexText},
      {kLowerId.substr(0, 31) + " " + kLowerId.substr(32), app::state::kEntityIdHexText},
      // 64 bytes with a two-byte character: hexadecimal check fails.
      {"\u00e9" + kLowerId.substr(2), app::state::kEntityIdHexText},
      // 64 characters with a non-ASCII one among them are 65 bytes: the length error.
      {"\u00e9" + kLowerId.substr(1), app::state::kEntityIdLengthText},
  };
  for (const Case& c : cases) {
    auto id = parse_entity_id(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message, c.error) << c.text;
  }
}

TEST(AppState, VaultKeyIsCopiedOutOnlyWhileUnlocked) {
  app::state::AppState state;
  auto locked = app::state::unlocked_vault_key(state);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "未解锁，请先输入主口令");

  const auto key = crypto::SecretKey::random();
  state.vault_key.store(key);
  // Two rounds show that handing out a copy leaves the stored key in place.
  for (int i = 0; i < 2; ++i) {
    auto copy = app::state::unlocked_vault_key(state);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::ranges::equal(copy->view(), key.view()));
  }
  state.vault_key.clear();
  EXPECT_FALSE(app::state::unlocked_vault_key(state));
}

TEST(AppState, SecretToPublicMatchesTheSigningKey) {
  const auto seed = crypto::SecretKey::random();
  EXPECT_EQ(app::state::secret_to_public(seed), crypto::Ed25519KeyPair::from_seed(seed.view()).public_key());
}

TEST(AppState, NowMsIsPositive) { EXPECT_GT(app::state::now_ms(), 1'600'000'000'000u); }

TEST(AppState, AppDataDirIsCreatedAndStable) {
  test_support::TempDir home;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, since the pointer from getenv may no longer hold the old value after setenv.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto first = app::state::app_data_dir();
  auto second = app::state::app_data_dir();
  // The variable is restored before the assertions, because a failing ASSERT leaves the test at
  // once and later tests would inherit the temporary directory.
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, home.path() / "quorvel-app");
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(std::filesystem::is_directory(*first));
}

}  // namespace
