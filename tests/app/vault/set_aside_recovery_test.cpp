// The recovery code after the device vault password was lost from the credential store: the next
// start sets the vault aside and makes a new one, and the code made for the old vault brings the
// identities and device files it sealed back under the new one.
#include "app/vault/set_aside_recovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/recovery.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_commands.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "memory_credential_store.hpp"
#include "temp_data_dir.hpp"

namespace set_aside_recovery_test {

namespace v = app::vault;
namespace cmd = app::vault::commands;
using vault_testing::MemoryCredentialStore;
using vault_testing::TempDataDir;

// One start of the application on the data directory: the automatic opening of the vault.
struct Start {
  v::VaultKeySlot slot;
  v::VaultContext ctx;
  Start(const TempDataDir& dir, MemoryCredentialStore& store) : ctx{dir.path(), slot, store} {
    EXPECT_TRUE(cmd::ensure_device(ctx));
  }
};

TEST(SetAsideRecovery, TheCodeOfTheOldVaultBringsItsIdentitiesAndDevicesBack) {
  TempDataDir dir;
  MemoryCredentialStore store;
  std::string id;
  std::string code;
  {
    Start first(dir, store);
    id = cmd::create_identity(first.ctx).value().get<std::string>();
    const auto key = first.slot.copy().value();
    const auto seed = v::load_identity_seed(dir.path(), key, id).value();
    ASSERT_TRUE(v::ensure_device_key(dir.path(), key, id, seed).value().has_value());
    code = cmd::generate_recovery(first.ctx).value().get<std::string>();
    // A served model's upstream key, sealed under the same vault key in a folder of its own.
    std::filesystem::create_directories(dir.path() / "llm_models");
    const std::string secret = "sk-upstream";
    const auto sealed = v::vault_seal(key, base::as_bytes(secret)).value();
    ASSERT_TRUE(base::write_atomic(dir.path() / "llm_models/m1.key.enc", sealed));
  }
  // A code that no set-aside vault knows, while there is none.
  {
    Start same(dir, store);
    EXPECT_EQ(cmd::recover_set_aside(same.ctx, code).error().message, v::kNoSetAsideVaultText);
  }

  // The credential store lost its entry: the next start sets the vault aside, and the identity no
  // longer opens.
  store.entries.clear();
  Start after(dir, store);
  const auto fresh_key = after.slot.copy().value();
  EXPECT_FALSE(v::load_identity_seed(dir.path(), fresh_key, id));
  EXPECT_FALSE(v::ensure_device_key(dir.path(), fresh_key, id, std::nullopt));

  // Wrong codes change nothing.
  struct Refused {
    std::string code;
    std::string error;
  };
  const std::string other_code = [&] {
    TempDataDir elsewhere;
    MemoryCredentialStore other_store;
    Start other(elsewhere, other_store);
    return cmd::generate_recovery(other.ctx).value().get<std::string>();
  }();
  for (const Refused& c : {Refused{"not words at all", v::kRecoveryInvalidText},
                           Refused{other_code, v::kSetAsideMismatchText}}) {
    EXPECT_EQ(cmd::recover_set_aside(after.ctx, c.code).error().message, c.error) << c.code;
  }
  EXPECT_FALSE(v::load_identity_seed(dir.path(), fresh_key, id));

  // The right code: the identity file and its device file are sealed again under the new vault.
  const auto recovered = cmd::recover_set_aside(after.ctx, "  " + code + "\n", {dir.path() / "llm_models"});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->get<std::uint64_t>(), 3u);
  const auto key_file = v::read_whole_file(dir.path() / "llm_models/m1.key.enc").value();
  const auto opened = v::vault_open(fresh_key, key_file);
  ASSERT_TRUE(opened) << "the model's key still needs the old vault";
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "sk-upstream");
  EXPECT_TRUE(v::load_identity_seed(dir.path(), fresh_key, id));
  const auto device = v::ensure_device_key(dir.path(), fresh_key, id, std::nullopt);
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_TRUE(device->has_value());
  EXPECT_EQ(cmd::list_identities(after.ctx).value(), nlohmann::json::array({id}));
  // Again: nothing left to bring back.
  EXPECT_EQ(cmd::recover_set_aside(after.ctx, code).value().get<std::uint64_t>(), 0u);
  const auto audit = v::read_audit_log(dir.path(), 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_NE(audit[0].find("recovery:set-aside:0"), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find("recovery:set-aside:3"), std::string::npos) << audit[1];

  // And the next start opens the new vault with the identity in it.
  Start next(dir, store);
  EXPECT_TRUE(v::load_identity_seed(dir.path(), next.slot.copy().value(), id));
}

TEST(SetAsideRecovery, NeedsTheOpenVault) {
  TempDataDir dir;
  MemoryCredentialStore store;
  v::VaultKeySlot slot;
  const v::VaultContext ctx{dir.path(), slot, store};
  EXPECT_EQ(cmd::recover_set_aside(ctx, "x").error().message, v::kLockedText);
}

}  // namespace set_aside_recovery_test
