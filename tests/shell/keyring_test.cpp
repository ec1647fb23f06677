#include "shell/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace shell {
namespace {

using Outcome = KeyringRead::Outcome;

class KeyringFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(KeyringFiles, FileKeyringStoresPrivatelyAndRemoves) {
  FileKeyring file(root_ / "data" / "credentials.json");
  EXPECT_EQ(file.read("u").outcome, Outcome::Absent);
  EXPECT_TRUE(file.remove("u"));
  ASSERT_TRUE(file.write("u", "s1"));
  ASSERT_TRUE(file.write("v", "s2"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "data" / "credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  KeyringRead got = file.read("u");
  EXPECT_EQ(got.outcome, Outcome::Found);
  EXPECT_EQ(got.secret, "s1");
  ASSERT_TRUE(file.remove("u"));
  EXPECT_EQ(file.read("u").outcome, Outcome::Absent);
  EXPECT_EQ(file.read("v").secret, "s2");
}

TEST_F(KeyringFiles, DamagedFileIsUnavailableNotAbsent) {
  std::filesystem::path path = root_ / "credentials.json";
  FileKeyring file(path);
  ASSERT_TRUE(file.write("u", "s"));
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("{broken", f);
  std::fclose(f);
  KeyringRead got = file.read("u");
  EXPECT_EQ(got.outcome, Outcome::Unavailable);
  EXPECT_FALSE(got.error.empty());
  EXPECT_FALSE(file.write("u", "t"));  // never overwrite what cannot be read
}

// A system store whose answers the test sets.
class FakeKeyring final : public Keyring {
 public:
  bool reachable = true;
  std::map<std::string, std::string> entries;
  KeyringRead read(std::string_view user) override {
    if (!reachable) return {Outcome::Unavailable, {}, "no secret service"};
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return {Outcome::Absent, {}, {}};
    return {Outcome::Found, it->second, {}};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    if (!reachable) return base::fail("no secret service", base::ErrorKind::Io);
    entries[std::string(user)] = secret;
    return {};
  }
  base::Status remove(std::string_view user) override {
    if (!reachable) return base::fail("no secret service", base::ErrorKind::Io);
    entries.erase(std::string(user));
    return {};
  }
};

TEST_F(KeyringFiles, FallbackUsesTheFileOnlyWhenTheSystemStoreIsUnreachable) {
  auto system_owner = std::make_unique<FakeKeyring>();
  FakeKeyring* system = system_owner.get();
  FileKeyring file_view(root_ / "c.json");
  FallbackKeyring keyring(std::move(system_owner), std::make_unique<FileKeyring>(root_ / "c.json"));

  // Reachable: the system store holds the secret, the file stays empty.
  ASSERT_TRUE(keyring.write("u", "sys"));
  EXPECT_EQ(system->entries["u"], "sys");
  EXPECT_EQ(file_view.read("u").outcome, Outcome::Absent);

  // Unreachable: reading an entry the file lacks stays Unavailable, with the store's text.
  system->reachable = false;
  KeyringRead unknown = keyring.read("u");
  EXPECT_EQ(unknown.outcome, Outcome::Unavailable);
  EXPECT_EQ(unknown.error, "no secret service");

  // Writing goes to the file, and reading finds it there.
  ASSERT_TRUE(keyring.write("w", "filed"));
  EXPECT_EQ(keyring.read("w").secret, "filed");
  EXPECT_FALSE(keyring.remove("u"));  // the system copy may remain: not reported as removed

  // Back online: the file copy is still found; a new write replaces it.
  system->reachable = true;
  EXPECT_EQ(keyring.read("w").secret, "filed");
  EXPECT_EQ(keyring.read("nobody").outcome, Outcome::Absent);
  ASSERT_TRUE(keyring.write("w", "sys2"));
  EXPECT_EQ(file_view.read("w").outcome, Outcome::Absent);
  EXPECT_EQ(keyring.read("w").secret, "sys2");
  ASSERT_TRUE(keyring.remove("w"));
  EXPECT_EQ(keyring.read("w").outcome, Outcome::Absent);
}

// The file's copy is read before the system store's, so a write the system store took while the
// file keeps an older copy it cannot give up is no success: that older copy would be read back.
TEST_F(KeyringFiles, AWriteFailsWhileTheFileKeepsACopyItCannotGiveUp) {
  class StuckFile final : public Keyring {
   public:
    KeyringRead read(std::string_view) override { return {Outcome::Found, "old", {}}; }
    base::Status write(std::string_view, std::string_view) override {
      return base::fail("read-only", base::ErrorKind::Io);
    }
    base::Status remove(std::string_view) override { return base::fail("read-only", base::ErrorKind::Io); }
  };
  FallbackKeyring keyring(std::make_unique<FakeKeyring>(), std::make_unique<StuckFile>());
  EXPECT_FALSE(keyring.write("u", "new"));
}

TEST(SecretServiceKeyring, NoSessionBusIsUnavailableNeverAbsent) {
  // Without a bus address and a display, D-Bus cannot even be autolaunched.
  struct SavedEnv {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    SavedEnv() {
      for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      }
    }
    ~SavedEnv() {
      for (const auto& [name, value] : saved) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
    }
  } restore;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-tv-runtime", 1);
  auto keyring = make_secret_service_keyring("io.quorvel.app.test", std::chrono::milliseconds(3000));
  KeyringRead got = keyring->read("nobody");
  EXPECT_EQ(got.outcome, Outcome::Unavailable);
  EXPECT_FALSE(got.error.empty());
  EXPECT_FALSE(keyring->write("nobody", "x"));
}

// Runs only inside a private session bus with an unlocked keyring (scripts/run-desktop-tests.sh).
TEST(SecretServiceKeyring, RoundTripWithARealKeyring) {
  if (std::getenv("TV_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs a session keyring";
  auto keyring = make_secret_service_keyring("io.quorvel.app.test");
  ASSERT_TRUE(keyring->remove("tv-user"));
  EXPECT_EQ(keyring->read("tv-user").outcome, Outcome::Absent);
  ASSERT_TRUE(keyring->write("tv-user", "密码 1"));
  KeyringRead got = keyring->read("tv-user");
  EXPECT_EQ(got.outcome, Outcome::Found);
  EXPECT_EQ(got.secret, "密码 1");
  ASSERT_TRUE(keyring->remove("tv-user"));
  EXPECT_EQ(keyring->read("tv-user").outcome, Outcome::Absent);
}

}  // namespace
}  // namespace shell
