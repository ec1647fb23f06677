// A changed master password must still open every identity in a new process on the same data
// directory: the test runs its own binary again, which finds only what the first process left on
// disk and in the (file-backed, for the test) credential store.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_commands.hpp"
#include "memory_credential_store.hpp"
#include "temp_data_dir.hpp"

extern char** environ;

namespace vault_new_process_test {

namespace v = app::vault;
namespace cmd = app::vault::commands;
using vault_testing::MemoryCredentialStore;
using vault_testing::TempDataDir;

constexpr const char* kChildDirVar = "TV_VAULT_CHILD_DIR";
constexpr const char* kNewPassword = "Chosen#Pass1";

// The credential store and the identity list handed to the second process, as one JSON file.
std::filesystem::path handover_file(const std::filesystem::path& data_dir) {
  return data_dir.parent_path() / (data_dir.filename().string() + ".handover.json");
}

int run_child(const std::filesystem::path& data_dir) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirVar) + "=" + data_dir.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=VaultNewProcessChild.*";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(VaultNewProcess, ChangedPasswordOpensEveryIdentityInANewProcess) {
  TempDataDir dir;
  MemoryCredentialStore store;
  v::VaultKeySlot slot;
  v::VaultContext ctx{dir.path(), slot, store};
  ASSERT_TRUE(cmd::ensure_device(ctx));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(cmd::create_identity(ctx).value().get<std::string>());
  const std::string device_password = store.entries.begin()->second;
  ASSERT_TRUE(cmd::change_master(ctx, device_password, kNewPassword));

  nlohmann::json handover = {{"store", store.entries}, {"ids", ids}, {"old", device_password}};
  std::ofstream(handover_file(dir.path())) << handover.dump();
  const std::string vault_before = vault_testing::read_file(dir / "vault.json");
  EXPECT_EQ(run_child(dir.path()), 0);
  // The second process opened the vault that was there; it made no new one.
  EXPECT_EQ(vault_testing::read_file(dir / "vault.json"), vault_before);
  std::filesystem::remove(handover_file(dir.path()));
}

// The second process's side; skipped unless started by the test above.
TEST(VaultNewProcessChild, OpensEveryIdentity) {
  const char* data_dir_text = std::getenv(kChildDirVar);
  if (!data_dir_text) GTEST_SKIP() << "runs only inside VaultNewProcess";
  const std::filesystem::path data_dir(data_dir_text);
  const auto handover = nlohmann::json::parse(vault_testing::read_file(handover_file(data_dir)));
  MemoryCredentialStore store;
  store.entries = handover["store"].get<std::map<std::string, std::string, std::less<>>>();

  v::VaultKeySlot slot;
  v::VaultContext ctx{data_dir, slot, store};
  ASSERT_TRUE(cmd::ensure_device(ctx));
  const auto key = slot.copy().value();
  for (const auto& id : handover["ids"]) {
    EXPECT_TRUE(v::load_identity_seed(data_dir, key, id.get<std::string>())) << id;
  }
  EXPECT_EQ(cmd::list_identities(ctx).value().size(), handover["ids"].size());
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vault.json.legacy-"));
  }
  // Typed by hand, the new password opens the vault and the old one no longer does.
  EXPECT_TRUE(cmd::unlock(ctx, kNewPassword));
  EXPECT_EQ(cmd::unlock(ctx, handover["old"].get<std::string>()).error().message, "主口令错误");
}

}  // namespace vault_new_process_test
