// What a start whose desktop keyring could not be read answers the page, by the cause: through the
// real vault commands on the keyring the application composes (the system store, with the
// owner-only file), for a vault whose password the system store keeps. With
// TV_KEYRING_CAUSE_REPLIES set, the answers are recorded there for the page's test of the log-in
// view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ipc/vault_bindings.hpp"
#include "app/runtime/keyring_credentials.hpp"
#include "app/vault/vault.hpp"
#include "base/runtime.hpp"
#include "recording_reply.hpp"
#include "shell/keyring.hpp"
#include "support/temp_dir.hpp"

namespace keyring_cause_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A system store that cannot be read, for the cause given, with the desktop keyring's own text.
class UnreadableStore final : public shell::Keyring {
 public:
  UnreadableStore(shell::KeyringCause cause, std::string text) : cause_(cause), text_(std::move(text)) {}
  shell::KeyringRead read(std::string_view) override {
    shell::KeyringRead got{shell::KeyringRead::Outcome::Unavailable, {}, text_};
    got.cause = cause_;
    return got;
  }
  base::Status write(std::string_view, std::string_view) override { return base::fail(text_); }
  base::Status remove(std::string_view) override { return base::fail(text_); }

 private:
  shell::KeyringCause cause_;
  std::string text_;
};

TEST(KeyringCause, TheStartSaysWhatThePersonCanDoForTheCause) {
  struct Case {
    const char* what;
    shell::KeyringCause cause;
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {"locked", shell::KeyringCause::Refused, "系统钥匙串已锁定，请先解锁",
       "无法读取系统钥匙串，请允许本应用访问后重试：系统钥匙串已锁定，请先解锁"},
      {"unanswered", shell::KeyringCause::Unanswered, "系统钥匙串在 5 秒内没有应答",
       "无法读取系统钥匙串，请稍后重试：系统钥匙串在 5 秒内没有应答"},
      {"no_service", shell::KeyringCause::NoService,
       "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）",
       "无法读取系统钥匙串，请启动桌面钥匙串（如 GNOME 钥匙串、KWallet）后重试："
       "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）"},
  };
  Json recorded = Json::object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    {
      auto held = app::vault::VaultFileLock::acquire(dir.path()).value();
      ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), "the password the keyring keeps"));
    }
    shell::FallbackKeyring keyring(
        std::make_unique<UnreadableStore>(c.cause, c.text),
        std::make_unique<shell::FileKeyring>(dir.path() / app::runtime::kKeyringFallbackFile));
    app::runtime::KeyringCredentials credentials(keyring);
    app::state::AppState state;
    base::Runtime runtime{base::Runtime::Options{1, 2}};
    app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
    const app::ipc::CommandServices services{
        state, credentials, [&dir]() -> base::Result<std::filesystem::path> { return dir.path(); },
        [](std::string_view, const base::Json&) {}};
    ASSERT_TRUE(app::ipc::register_vault_commands(dispatcher, services));
    ipc_test::RecordingReplies replies;
    ASSERT_TRUE(dispatcher.invoke("ensure_device", "{}", replies.responder("ensure_device")));
    const Answer device = replies.wait_for(1).back();
    ASSERT_FALSE(device.ok);
    EXPECT_EQ(device.error, c.answer);
    // Nothing is set aside or replaced while the keyring may hold the password.
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      aside += entry.path().filename().string().starts_with("vault.json.legacy-") ? 1 : 0;
    EXPECT_EQ(aside, 0u);
    recorded[std::string("ensure_device#") + c.what] = device.error;
  }
  if (const char* file = std::getenv("TV_KEYRING_CAUSE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// Where the system store did not take the device vault password, the security dialog tells why,
// by the same causes: a vault whose password the owner-only file keeps opens from it, and the
// system store's cause, read without asking the person, is what device_key_place answers beside
// the place; so does a first start whose new password the system store did not take. With
// TV_KEYRING_PLACE_REPLIES set, the later starts' answers are recorded there for the page's test.
TEST(KeyringCause, ThePasswordKeptInTheFileSaysWhyTheSystemStoreMissedIt) {
  struct Case {
    const char* what;
    shell::KeyringCause cause;
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {"locked", shell::KeyringCause::Refused, "系统钥匙串已锁定，请先解锁", "refused"},
      {"unanswered", shell::KeyringCause::Unanswered, "系统钥匙串在 5 秒内没有应答", "unanswered"},
      {"no_service", shell::KeyringCause::NoService,
       "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）", "no_service"},
  };
  Json recorded = Json::object();
  for (const Case& c : cases) {
    for (const bool first_start : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (first_start ? ", first start" : ", later start"));
      test_support::TempDir dir;
      const auto file = dir.path() / app::runtime::kKeyringFallbackFile;
      if (!first_start) {
        auto held = app::vault::VaultFileLock::acquire(dir.path()).value();
        ASSERT_TRUE(app::vault::vault_setup(held, dir.path(), "the password the file keeps"));
        shell::FileKeyring filed(file);
        ASSERT_TRUE(filed.write(app::vault::device_vault_user(dir.path()), "the password the file keeps"));
      }
      shell::FallbackKeyring keyring(std::make_unique<UnreadableStore>(c.cause, c.text),
                                     std::make_unique<shell::FileKeyring>(file));
      app::runtime::KeyringCredentials credentials(keyring);
      app::state::AppState state;
      base::Runtime runtime{base::Runtime::Options{1, 2}};
      app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
      const app::ipc::CommandServices services{
          state, credentials, [&dir]() -> base::Result<std::filesystem::path> { return dir.path(); },
          [](std::string_view, const base::Json&) {}};
      ASSERT_TRUE(app::ipc::register_vault_commands(dispatcher, services));
      ipc_test::RecordingReplies replies;
      ASSERT_TRUE(dispatcher.invoke("ensure_device", "{}", replies.responder("ensure_device")));
      ASSERT_TRUE(replies.wait_for(1).back().ok);
      ASSERT_TRUE(dispatcher.invoke("device_key_place", "{}", replies.responder("device_key_place")));
      const Answer place = replies.wait_for(2).back();
      ASSERT_TRUE(place.ok);
      const Json& data = place.value;
      EXPECT_EQ(data.value("place", ""), "file");
      EXPECT_EQ(data.value("cause", ""), c.answer);
      if (!first_start) recorded[std::string("device_key_place#") + c.what] = data;
    }
  }
  if (const char* file = std::getenv("TV_KEYRING_PLACE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace keyring_cause_test
