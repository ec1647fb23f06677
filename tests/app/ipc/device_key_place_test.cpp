// Where the device vault's password is kept, as the security dialog asks it: through the real
// vault commands on the keyring the application composes (the system store, with the owner-only
// file for when the system store does not answer). With TV_DEVICE_KEY_REPLIES set, the answers
// are recorded there for the page's test of the same dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ipc/vault_bindings.hpp"
#include "app/runtime/keyring_credentials.hpp"
#include "base/runtime.hpp"
#include "recording_reply.hpp"
#include "shell/keyring.hpp"
#include "support/temp_dir.hpp"

namespace device_key_place_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A system store that answers (a map), or one that does not (every call unavailable, every write
// refused: no secret service on the bus).
class SystemStore final : public shell::Keyring {
 public:
  explicit SystemStore(bool answers) : answers_(answers) {}
  shell::KeyringRead read(std::string_view user) override {
    if (!answers_) {
      shell::KeyringRead got{shell::KeyringRead::Outcome::Unavailable, {}, "no secret service"};
      got.cause = shell::KeyringCause::NoService;
      return got;
    }
    const auto it = secrets_.find(std::string(user));
    if (it == secrets_.end()) return {};
    return {shell::KeyringRead::Outcome::Found, it->second, {}};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    if (!answers_) return base::fail("no secret service");
    secrets_[std::string(user)] = std::string(secret);
    return {};
  }
  base::Status remove(std::string_view user) override {
    if (!answers_) return base::fail("no secret service");
    secrets_.erase(std::string(user));
    return {};
  }

 private:
  bool answers_;
  std::map<std::string, std::string> secrets_;
};

// One installation's data directory and its vault commands over a keyring composed as at start-up.
class Installation {
 public:
  // `file_writable` false: the keyring's owner-only file lies under a file, not a folder.
  Installation(bool system_answers, bool file_writable)
      : keyring_(std::make_unique<SystemStore>(system_answers),
                 std::make_unique<shell::FileKeyring>(keyring_file(file_writable))),
        credentials_(keyring_) {
    const app::ipc::CommandServices services{
        state_, credentials_, [this]() -> base::Result<std::filesystem::path> { return dir_.path(); },
        [](std::string_view, const base::Json&) {}};
    EXPECT_TRUE(app::ipc::register_vault_commands(dispatcher_, services));
  }

  std::filesystem::path keyring_file(bool writable) {
    if (writable) return dir_.path() / app::runtime::kKeyringFallbackFile;
    const auto blocker = dir_.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    return blocker / app::runtime::kKeyringFallbackFile;
  }

  Answer call(const char* name) {
    EXPECT_TRUE(dispatcher_.invoke(name, "{}", replies_.responder(name))) << name;
    return replies_.wait_for(++sent_).back();
  }

 private:
  test_support::TempDir dir_;
  app::state::AppState state_;
  shell::FallbackKeyring keyring_;
  app::runtime::KeyringCredentials credentials_;
  base::Runtime runtime_{base::Runtime::Options{1, 2}};
  app::ipc::Dispatcher dispatcher_{runtime_.executor(), runtime_.blocking_executor()};
  ipc_test::RecordingReplies replies_;
  std::size_t sent_ = 0;
};

TEST(DeviceKeyPlace, TheDialogIsToldWhetherTheKeyringOrTheOwnerOnlyFileKeepsThePassword) {
  Json recorded = Json::object();
  struct Case {
    const char* what;
    bool system_answers;
    bool file_writable;
    const char* place;
    const char* cause;  // why the system store missed it, when the keyring's file keeps it
  };
  // The keyring's file cannot be written either: the vault's own device.key keeps the password.
  const Case cases[] = {{"keyring", true, true, "keyring", nullptr},
                        {"file", false, true, "file", "no_service"},
                        {"device_key_file", false, false, "file", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Installation installation(c.system_answers, c.file_writable);
    // Before the vault is opened nothing is known.
    const Answer before = installation.call("device_key_place");
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.value, Json({{"place", "unknown"}}));
    const Answer device = installation.call("ensure_device");
    ASSERT_TRUE(device.ok) << device.error;
    const Answer place = installation.call("device_key_place");
    ASSERT_TRUE(place.ok) << place.error;
    Json expected = Json({{"place", c.place}});
    if (c.cause != nullptr) expected["cause"] = c.cause;
    EXPECT_EQ(place.value, expected);
    recorded[std::string("device_key_place#") + c.what] = place.value;
    recorded["device_key_place#before"] = before.value;
  }
  if (const char* file = std::getenv("TV_DEVICE_KEY_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace device_key_place_test
