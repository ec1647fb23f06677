// The registered bodies through the handler: arguments in, the page's answer out.
#include <gtest/gtest.h>

#include <mutex>

#include "app/ipc/actbar_bindings.hpp"
#include "app/ipc/shell_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/local_store/blob_cache.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "crypto/blake3.hpp"
#include "recording_reply.hpp"
#include "shell/file_dialog.hpp"
#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

namespace {

using ipc_test::Answer;

// Keeps each user's secret in a map for as long as one test's fixture lives. An unknown user reads
// as a default-constructed CredentialRead, not as a Status that failed, and a second write for the
// same user replaces the first.
class MemoryCredentials final : public app::vault::CredentialStore {
 public:
  app::vault::CredentialRead read(std::string_view user) override {
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return {};
    return {app::vault::CredentialRead::Outcome::Found, it->second, {}};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    entries[std::string(user)] = std::string(secret);
    return {};
  }
  base::Status remove(std::string_view user) override {
    // Erasing a name that is not in the map does nothing, so removing an unknown user answers the
    // same as removing a known one.
    entries.erase(std::string(user));
    return {};
  }
  std::map<std::string, std::string> entries;
};

// Opens nothing. It keeps the text of every link handed to it, in call order, so a test can see
// both what was passed on and what was held back.
class RecordingOpener final : public shell::LinkOpener {
 public:
  base::Status open_link(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

class NoDialogs final : public shell::FileDialogs {
 public:
  // The done callback is dropped without being called, so a command that waits for a chosen file
  // gets no result from this fixture.
  void choose(const shell::FileDialogRequest&, shell::FileDialogDone) override {}
};

// Runs the real dispatcher over a temporary directory, with the vault, store, actbar and shell
// commands registered. gtest builds a new fixture for each test, so files, credentials, events and
// the vault key start out empty every time.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const app::ipc::CommandServices services{
        state, credentials, [this]() -> base::Result<std::filesystem::path> { return dir.path(); },
        [this](std::string_view name, const base::Json& payload) {
          // Commands run on the runtime's threads while the test body reads the list, so both
          // sides take events_lock. The payload is kept as dumped text, which makes later
          // comparisons exact down to the key order.
          std::lock_guard lock(events_lock);
          events.emplace_back(std::string(name), payload.dump());
        }};
    // A failed registration is fatal here, and gtest then skips the test body, so no test runs
    // against a half-filled dispatcher.
    ASSERT_TRUE(app::ipc::register_vault_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_store_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_actbar_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_shell_commands(dispatcher, {opener, dialogs, "1.2.3"}));
  }

  // Sends one command and waits for its answer.
  Answer call(const char* name, const char* args) {
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(name))) << name;
    // The count is the total of answers due so far, not one: the third call waits for three and
    // takes the last. That is this command's answer only because calls are made one after another;
    // two commands in flight could swap places.
    return replies.wait_for(++sent).back();
  }

  test_support::TempDir dir;
  app::state::AppState state;
  MemoryCredentials credentials;
  RecordingOpener opener;
  NoDialogs dialogs;
  std::mutex events_lock;
  std::vector<std::pair<std::string, std::string>> events;
  // Declared before the dispatcher, which is built from its executors. Members are destroyed in
  // reverse, so the dispatcher goes before the runtime, and the directory, state and recorders
  // that the services refer to outlive both.
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
};

TEST_F(BindingsTest, AuthStatusOnAFreshDirectory) {
  const Answer a = call("auth_status", "{}");
  ASSERT_TRUE(a.ok) << a.error;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(a.value.dump(), R"({"masterSet":false,"unlocked":false,"hasRecovery":false})");
}

TEST_F(BindingsTest, SetupMasterFillsTheSharedVaultKeySlot) {
  EXPECT_TRUE(call("setup_master", R"({"password":"pw"})").value.is_null());
  // The key lands in the AppState that all the registered commands share, which is why auth_status
  // reports unlocked and list_identities answers below without an unlock call in between.
  EXPECT_TRUE(state.vault_key.holds_key());
  EXPECT_EQ(call("auth_status", "{}").value.dump(), R"({"masterSet":true,"unlocked":true,"hasRecovery":false})");
  // A second setup is refused even though the password differs, so it cannot replace the first
  // one.
  EXPECT_EQ(call("setup_master", R"({"password":"other"})").error, "已设置主口令");
  const Answer ids = call("list_identities", "{}");
  ASSERT_TRUE(ids.ok) << ids.error;
  EXPECT_EQ(ids.value.dump(), "[]");
}

TEST_F(BindingsTest, UnlockWithoutPasswordTouchesNothing) {
  const Answer a = call("unlock", "{}");
  EXPECT_EQ(a.error,
            "invalid args `password` for command `unlock`: command unlock missing required key password");
  // The missing argument is answered before the command leaves a trace: no audit file appears and
  // the key slot stays empty.
  EXPECT_FALSE(std::filesystem::exists(dir / "audit.log"));
  EXPECT_FALSE(state.vault_key.holds_key());
}

TEST_F(BindingsTest, UiKeyValueRoundTrip) {
  EXPECT_TRUE(call("ui_kv_set", R"({"key":"quorvel-theme","value":"dark"})").value.is_null());
  // A null value is accepted but leaves no entry, so this key is absent from the map read next.
  EXPECT_TRUE(call("ui_kv_set", R"({"key":"vx-gone","value":null})").ok);
  const Answer all = call("ui_kv_get_all", "{}");
  ASSERT_TRUE(all.ok);
  // The answer is a JSON string that holds the map's text, not an object. It is therefore compared
  // as a value, where the object answers above are compared through dump().
  EXPECT_EQ(all.value, R"({"quorvel-theme":"dark"})");
}

TEST_F(BindingsTest, ChatLogThroughTheHandler) {
  const std::string user = std::string(64, 'a');
  // The message travels as a JSON string inside the argument object, so its own quotes are
  // escaped. chat_tail gives the same message back unescaped, as an element of the array text.
  const std::string append = R"({"user":")" + user + R"(","conv":"b1","msg":"{\"id\":\"m1\",\"ts\":5}"})";
  const Answer added = call("chat_append", append.c_str());
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value, true);
  const std::string tail = R"({"user":")" + user + R"(","conv":"b1","limit":10})";
  const Answer page = call("chat_tail", tail.c_str());
  ASSERT_TRUE(page.ok) << page.error;
  EXPECT_EQ(page.value, R"([{"id":"m1","ts":5}])");
  EXPECT_EQ(call("chat_open", R"({"user":"zz"})").error, "bad_user");
}

// The running command answers what the cache holds, and the empty text where it holds nothing.
TEST_F(BindingsTest, BlobCachedAnswersTheEmptyTextForWhatIsNotCached) {
  EXPECT_EQ(call("blob_cached", R"({"references":[]})").value.dump(), "[]");
  // The cache entry is named by the hex BLAKE3 hash of its bytes; the b3: prefix belongs to the
  // reference and is added only in the request.
  const std::string cached = base::hex_encode(crypto::blake3_hash(base::as_bytes("png")));
  app::local_store::store_blob_cache(dir.path(), cached, "image/png", base::as_bytes("png"));
  // Three references in one request: well formed but never stored, stored, and one without the
  // prefix. Answers keep the positions of the questions, so the two misses must still fill their
  // places with empty texts. The bytes of png are cG5n in base64.
  const std::string args =
      R"({"references":["b3:0000000000000000000000000000000000000000000000000000000000000000","b3:)" +
      cached + R"(","abc"]})";
  const Answer a = call("blob_cached", args.c_str());
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.dump(), R"(["","data:image/png;base64,cG5n",""])");
}

// Schemes are matched without regard to case, and the app's own scheme passes only with the host
// localhost. Browsers drop leading blanks and embedded tabs and read a backslash as a slash, so
// the spaced and tabbed script addresses count as scripts, and both //host and /\host count as
// another site. A web scheme without a host is refused too.
TEST(ActbarUrl, OnlyWebPagesBlankFramesAndTheAppsOwnPages) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/x", true},
      {"HTTP://example.com", true},
      {"about:blank", true},
      {"quorvel://localhost/a.html", true},
      {"workbench/index.html", true},
      {"/panel.html?x=1#y", true},
      {"javascript:alert(1)", false},
      {" JavaScript:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"file:///etc/passwd", false},
      {"//evil.example/x", false},
      {"/\\evil.example", false},
      {"quorvel://evil/", false},
      {"vbscript:x", false},
      {"", false},
      {"https://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::ipc::is_allowed_actbar_url(c.url), c.allowed) << c.url;
}

TEST_F(BindingsTest, ActbarRefusesEntriesThatLoadOtherSchemes) {
  // The raw string needs its own delimiter because the script text ends in a parenthesis followed
  // by a quote, which would close a plain raw literal early.
  const Answer refused =
      call("actbar_register", R"j({"item":{"id":"x","type":"iframe","url":"javascript:alert(1)"}})j");
  EXPECT_EQ(refused.error, app::ipc::kActbarUrlRefusedText);
  EXPECT_EQ(call("actbar_register", R"({"item":{"id":"y","url":5}})").error, app::ipc::kActbarUrlRefusedText);
  // The id rule comes first.
  EXPECT_EQ(call("actbar_register", R"({"item":{"url":"javascript:x"}})").error, "item 须含非空 id");
  EXPECT_FALSE(std::filesystem::exists(dir / "activitybar.json"));
  {
    // The lock is held only inside this block. Held across the next call, it would block the event
    // callback while the test waits for that command.
    std::lock_guard lock(events_lock);
    EXPECT_TRUE(events.empty());
  }

  const Answer stored =
      call("actbar_register", R"({"item":{"id":"x","type":"iframe","url":"https://example.com"}})");
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(stored.value.dump(), R"({"id":"x","type":"iframe","url":"https://example.com"})");
  EXPECT_EQ(call("actbar_load", "{}").value, R"([{"id":"x","type":"iframe","url":"https://example.com"}])");
  EXPECT_TRUE(call("actbar_remove", R"({"id":"x"})").value.is_null());
  EXPECT_EQ(call("actbar_load", "{}").value, "[]");
  std::lock_guard lock(events_lock);
  // One event for the registration and one for the removal; the refusals and the loads add none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"core://event", R"({"type":"actbar"})"}));
}

TEST_F(BindingsTest, PlatformVersionAndLinks) {
  EXPECT_EQ(call("platform", "{}").value, "linux");
  EXPECT_EQ(call("get_app_version", "{}").value, "1.2.3");
  // Blanks around the address are trimmed before it is opened, while the query with its ampersand
  // is passed on unchanged.
  EXPECT_TRUE(call("open_https", R"({"url":"  https://example.com/a?b=1&c=2 "})").value.is_null());
  EXPECT_EQ(call("open_https", R"({"url":"http://example.com"})").error, "这个地址不能打开");
  EXPECT_EQ(call("open_https", R"({"url":"https://exa mple.com"})").error, "这个地址不能打开");
  // The JSON escape decodes to the next-line control character, which lies outside ASCII, so the
  // refusal covers more than ordinary blanks.
  EXPECT_EQ(call("open_https", "{\"url\":\"https://example.com/\\u0085\"}").error, "这个地址不能打开");
  EXPECT_TRUE(call("open_external", R"({"url":"HTTPS://Example.com"})").value.is_null());
  EXPECT_EQ(call("open_external", R"({"url":"Mailto:a@b.c"})").error, "不支持打开的链接：Mailto:a@b.c");
  // Just the two accepted links reached the opener. The second keeps its capitals, so the scheme
  // is compared without case but the text is not rewritten.
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"https://example.com/a?b=1&c=2", "HTTPS://Example.com"}));
}

}  // namespace
