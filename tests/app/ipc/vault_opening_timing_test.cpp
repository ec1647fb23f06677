// The start's opening of the device vault at the desktop keyring's unlock prompt while the vault
// is locked and unlocked again, through the registered commands on a runtime of the application's
// own size: the calls that wait for the opening are answered with the vault as it is when the
// opening ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/command_services.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/recording_reply.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/state/app_state.hpp"
#include "app/vault/credential_store.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/person_wait.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vault_opening_timing_test {

namespace v = app::vault;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;
using Outcome = v::CredentialRead::Outcome;

constexpr auto kAnswerLimit = std::chrono::seconds(60);
constexpr const char* kDismissed = "系统钥匙串已锁定，请先解锁";

// The desktop keyring with the device vault password in a locked collection: each read that may
// ask the person opens a prompt and waits there for the next answer the test gives for the person
// (unlocked or dismissed); once released, every prompt is unlocked at once.
class PromptingStore final : public v::CredentialStore {
 public:
  v::CredentialRead read(std::string_view) override { return {Outcome::Unavailable, {}, kDismissed}; }
  void read_each(std::string_view user, v::CredentialAsking asking,
                 const std::function<bool(const v::CredentialRead&)>& visit) override {
    if (asking != v::CredentialAsking::ThePerson) return (void)visit(read(user));
    std::unique_lock held(lock_);
    ++asked_;
    changed_.notify_all();
    base::about_to_wait_for_person();
    changed_.wait(held, [&] { return released_ || !answers_.empty(); });
    bool unlocked = true;
    if (!answers_.empty()) {
      unlocked = answers_.front();
      answers_.pop_front();
    }
    v::CredentialRead answer{Outcome::Found, {}, {}};
    if (!unlocked) {
      answer = {Outcome::Unavailable, {}, kDismissed};
    } else if (auto it = entries_.find(std::string(user)); it != entries_.end()) {
      answer.secret = it->second;
    }
    held.unlock();
    (void)visit(answer);
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    std::lock_guard held(lock_);
    entries_.insert_or_assign(std::string(user), std::string(secret));
    return {};
  }
  base::Status remove(std::string_view user) override {
    std::lock_guard held(lock_);
    entries_.erase(std::string(user));
    return {};
  }
  void answer(bool unlocked) {
    std::lock_guard held(lock_);
    answers_.push_back(unlocked);
    changed_.notify_all();
  }
  void release() {
    std::lock_guard held(lock_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_asked(int times) {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return asked_ >= times; });
  }
  int asked() {
    std::lock_guard held(lock_);
    return asked_;
  }
  std::string secret(const std::string& user) {
    std::lock_guard held(lock_);
    return entries_[user];
  }

 private:
  std::mutex lock_;  // guards the members below
  std::condition_variable changed_;
  std::map<std::string, std::string> entries_;
  std::deque<bool> answers_;
  int asked_ = 0;
  bool released_ = false;
};

// Answers in arrival order, each waited for within our own limit.
struct Replies : ipc_test::RecordingReplies {
  std::optional<Answer> of(const std::string& tag) { return RecordingReplies::of(tag, kAnswerLimit); }
};

class VaultOpeningTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      v::VaultKeySlot first_start;
      ASSERT_TRUE(v::load_device_key(dir.path(), first_start, keyring));
      auto made = v::vault_create_identity(dir.path(), first_start);
      ASSERT_TRUE(made);
      user = *made;
    }
    const app::ipc::CommandServices services{
        state, keyring, [this]() -> base::Result<std::filesystem::path> { return dir.path(); },
        [](std::string_view, const base::Json&) {}};
    ASSERT_TRUE(app::ipc::register_vault_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_connection_commands(dispatcher, services, runtime.blocking_executor()));
    ASSERT_TRUE(app::ipc::register_store_commands(dispatcher, services));
  }
  void TearDown() override {
    keyring.release();
    runtime.stop();
    runtime.join();
  }
  void send(const std::string& name, const Json& args = Json::object(), std::string tag = {}) {
    ASSERT_TRUE(dispatcher.invoke(name, args.dump(), replies.responder(tag.empty() ? name : tag))) << name;
  }
  void start() {
    send("ensure_device");
    keyring.wait_asked(1);
  }

  test_support::TempDir dir;
  PromptingStore keyring;
  std::string user;
  base::Runtime runtime;
  app::state::AppState state;
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  Replies replies;
};

// A lock while the prompt is open wins, and the password typed after it unlocks the vault: what
// the page asks after that unlock (the vault's opening, a log-in's list) is answered with the
// unlocked vault, not with the lock before it, once the person answers the prompt.
TEST_F(VaultOpeningTiming, AnUnlockAfterTheLockIsNotUndoneByTheOpening) {
  start();
  send("lock");
  const auto locked = replies.of("lock");
  ASSERT_TRUE(locked && locked->ok);
  send("unlock", Json{{"password", keyring.secret(v::device_vault_user(dir.path()))}});
  const auto unlocked = replies.of("unlock");
  ASSERT_TRUE(unlocked && unlocked->ok) << (unlocked ? unlocked->error : "");
  ASSERT_TRUE(state.vault_key.holds_key());
  send("ensure_device", Json::object(), "ensure_device#after");
  send("list_identities", Json::object(), "list_identities#after");
  keyring.answer(true);
  const auto opened = replies.of("ensure_device#after");
  const auto listed = replies.of("list_identities#after");
  ASSERT_TRUE(opened && listed);
  EXPECT_TRUE(opened->ok) << opened->error;
  EXPECT_EQ(listed->value, Json::array({user})) << listed->error;
  EXPECT_TRUE(state.vault_key.holds_key());
}

}  // namespace vault_opening_timing_test
