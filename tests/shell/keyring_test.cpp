#include "shell/keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/log_capture.hpp"
#include "support/test_files.hpp"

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
  // What cannot be read is never overwritten: a write sets it aside and starts a new file.
  ASSERT_TRUE(file.write("u", "t"));
  EXPECT_EQ(file.read("u").secret, "t");
  std::filesystem::path aside = path;
  aside += ".bad";
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{broken");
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

// An entry the system store lacks is absent only when the file could be read to tell: a damaged
// file, or one set aside (with what it held) at a later write, may hold it. One read and a read of
// several answer alike; what the system store holds is found either way.
TEST_F(KeyringFiles, AnEntryIsAbsentOnlyWhenTheFileCouldBeReadToo) {
  enum class File { Damaged, SetAside };
  const std::pair<const char*, File> cases[] = {{"a damaged file", File::Damaged},
                                                {"a file set aside by a later write", File::SetAside}};
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    const auto path = root_ / name / "keyring.json";
    auto system_owner = std::make_unique<FakeKeyring>();
    FakeKeyring* system = system_owner.get();
    FallbackKeyring keyring(std::move(system_owner), std::make_unique<FileKeyring>(path));
    system->reachable = false;
    ASSERT_TRUE(keyring.write("kept-in-file", "only copy"));
    system->reachable = true;
    system->entries["in-system"] = "sys";
    std::ofstream(path, std::ios::trunc) << "{broken";
    if (state == File::SetAside) {
      system->reachable = false;
      ASSERT_TRUE(keyring.write("other", "x"));  // the damaged file goes aside, a new one starts
      system->reachable = true;
      ASSERT_TRUE(std::filesystem::exists(path.string() + ".bad"));
    }
    const std::string users[] = {"kept-in-file", "in-system", "kept-in-file"};
    const auto several = keyring.read_several(users);
    ASSERT_EQ(several.size(), 3u);
    for (const KeyringRead& got : {keyring.read("kept-in-file"), several[0], several[2]}) {
      EXPECT_EQ(got.outcome, Outcome::Unavailable);
      EXPECT_FALSE(got.error.empty());
    }
    for (const KeyringRead& got : {keyring.read("in-system"), several[1]}) {
      EXPECT_EQ(got.outcome, Outcome::Found);
      EXPECT_EQ(got.secret, "sys");
    }
  }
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

// Whatever stands at the file's name and cannot be the file, beside a backup an earlier start set
// aside: a key saved while the system store is unreachable is set aside at its first save and
// kept in a new file, the earlier backup stays as it was, and a folder moves to a fresh backup
// name with what it holds.
TEST_F(KeyringFiles, WhatIsNoFileBesideAnEarlierBackupIsSetAsideAndTheKeyIsKept) {
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    const std::filesystem::path dir = root_ / std::to_string(static_cast<int>(kind));
    const std::filesystem::path path = dir / "keyring.json";
    std::filesystem::path backup = path;
    backup += ".bad";
    test_support::write_file(backup, "{\"earlier\":");
    ASSERT_TRUE(test_support::plant_not_a_file(path, kind));
    test_support::LogCapture log;
    auto system = std::make_unique<FakeKeyring>();
    system->reachable = false;
    FallbackKeyring keyring(std::move(system), std::make_unique<FileKeyring>(path));
    ASSERT_TRUE(keyring.write("provider-key:x", "sk-1"));
    EXPECT_EQ(keyring.read("provider-key:x").secret, "sk-1");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test_support::read_file(backup), "{\"earlier\":");
    std::filesystem::path fresh = backup;
    fresh += ".1";
    if (kind == test_support::NotAFile::Folder)
      EXPECT_EQ(test_support::read_file(fresh / "inside.txt"), "the user's own file");
    else
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
    EXPECT_NE(log.text().find("the credential file cannot be used and is set aside"), std::string::npos)
        << log.text();
    // A second start reads the kept key.
    FileKeyring again(path);
    EXPECT_EQ(again.read("provider-key:x").secret, "sk-1");
  }
}

// A secret neither store can take is logged, and the caller told.
TEST_F(KeyringFiles, ASecretNeitherStoreTakesIsLoggedAndRefused) {
  test_support::write_file(root_ / "not-a-folder", "x");
  test_support::LogCapture log;
  auto system = std::make_unique<FakeKeyring>();
  system->reachable = false;
  FallbackKeyring keyring(std::move(system),
                          std::make_unique<FileKeyring>(root_ / "not-a-folder" / "keyring.json"));
  EXPECT_FALSE(keyring.write("device-vault:/data", "password"));
  const std::string text = log.text();
  EXPECT_NE(
      text.find("the credential could be kept neither in the Secret Service nor in the owner-only file"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("device-vault:/data"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

}  // namespace
}  // namespace shell
