// The page's commands while the start's opening of the device vault waits for the person at the
// desktop keyring's unlock prompt, through the registered commands on a runtime of the
// application's own size: a log-in and the log-in view's list wait for the opening and answer
// with what it opened, a lock meanwhile wins over it, and the page's other commands answer while
// more calls wait on the opening than there are blocking workers. With TV_VAULT_OPENING_REPLIES
// set, the answers are recorded there for the page's test of the log-in view.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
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
#include "app/tray/tray_bindings.hpp"
#include "app/vault/credential_store.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/identity_store.hpp"
#include "base/person_wait.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_home_node.hpp"
#include "p2p/loopback_harness.hpp"
#include "p2p/node_address.hpp"
#include "support/temp_dir.hpp"

namespace vault_opening_test {

namespace asio = boost::asio;
namespace v = app::vault;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;
using Outcome = v::CredentialRead::Outcome;

// How long an answer that must come while the prompt is open is waited for; the faults shown here
// left them unanswered until the person answered.
constexpr auto kAnswerLimit = std::chrono::seconds(30);

// The desktop keyring with the device vault password in a locked collection: a read that may ask
// the person says so (as the secret service call does when its prompt opens) and waits at the
// unlock prompt until the test answers for the person; a read that never asks answers locked.
class PromptingStore final : public v::CredentialStore {
 public:
  v::CredentialRead read(std::string_view) override {
    return {Outcome::Unavailable, {}, "系统钥匙串已锁定，请先解锁"};
  }
  void read_each(std::string_view user, v::CredentialAsking asking,
                 const std::function<bool(const v::CredentialRead&)>& visit) override {
    if (asking != v::CredentialAsking::ThePerson) return (void)visit(read(user));
    std::unique_lock held(lock_);
    ++asked_;
    changed_.notify_all();
    base::about_to_wait_for_person();
    changed_.wait(held, [&] { return answered_; });
    v::CredentialRead answer{Outcome::Found, {}, {}};
    if (auto it = entries_.find(std::string(user)); it != entries_.end()) answer.secret = it->second;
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
  // The person unlocks the keyring at the prompt.
  void unlock() {
    std::lock_guard held(lock_);
    answered_ = true;
    changed_.notify_all();
  }
  void wait_asked() {
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return asked_ > 0; });
  }
  int asked() {
    std::lock_guard held(lock_);
    return asked_;
  }

 private:
  std::mutex lock_;  // guards the members below
  std::condition_variable changed_;
  std::map<std::string, std::string> entries_;
  int asked_ = 0;
  bool answered_ = false;
};

// Answers in arrival order, each waited for within our own limit.
struct Replies : ipc_test::RecordingReplies {
  std::optional<Answer> of(const std::string& tag) { return RecordingReplies::of(tag, kAnswerLimit); }
};

// A second start of the application whose device vault (with one identity) opens with the
// password the locked keyring keeps, and a fake home node on loopback.
class VaultOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      v::VaultKeySlot first_start;
      ASSERT_TRUE(v::load_device_key(dir.path(), first_start, keyring));
      auto made = v::vault_create_identity(dir.path(), first_start);
      ASSERT_TRUE(made);
      user = *made;
    }
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
    const app::ipc::CommandServices services{
        state, keyring, [this]() -> base::Result<std::filesystem::path> { return dir.path(); },
        [](std::string_view, const base::Json&) {}};
    ASSERT_TRUE(app::ipc::register_vault_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_connection_commands(dispatcher, services, runtime.blocking_executor()));
    ASSERT_TRUE(app::ipc::register_store_commands(dispatcher, services));
    ASSERT_TRUE(app::tray::register_tray_commands(dispatcher, tray));
  }

  void TearDown() override {
    // Whatever a case left waiting answers before the runtime ends.
    keyring.unlock();
    send("disconnect");
    (void)replies.of("disconnect");
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  void send(const std::string& name, const Json& args = Json::object(), std::string tag = {}) {
    ASSERT_TRUE(dispatcher.invoke(name, args.dump(), replies.responder(tag.empty() ? name : tag))) << name;
  }
  Json connect_args() const {
    return {{"user", user},
            {"mode", "lan"},
            {"node", p2p::node_address_to_json(node->address())},
            {"displayName", "tester"},
            {"relayUrls", Json::array()}};
  }
  // The start: the page's ensure_device, which waits at the unlock prompt.
  void start() {
    send("ensure_device");
    keyring.wait_asked();
  }

  test_support::TempDir dir;
  PromptingStore keyring;
  std::string user;
  // The application's own sizes: one runtime thread, four blocking workers.
  base::Runtime runtime;
  app::state::AppState state;
  app::tray::TrayStateSlot tray;
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  std::shared_ptr<fakes::FakeHomeNode> node;
  Replies replies;
};

// Appends what the application answered to the page's record of replies, when asked.
void record(const std::string& key, const Answer& answer) {
  const char* file = std::getenv("TV_VAULT_OPENING_REPLIES");
  if (file == nullptr) return;
  Json all = Json::object();
  if (std::ifstream in(file); in) all = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!all.is_object()) all = Json::object();
  all[key] = answer.ok ? Json{{"ok", answer.value}} : Json{{"error", answer.error}};
  std::ofstream(file) << all.dump(2);
}

// 连接 while the start's opening waits at the prompt: the log-in and the view's list of identities
// wait for the opening, and once the person unlocks the keyring the list holds the identity and
// the log-in is that identity's, with the prompt shown once.
TEST_F(VaultOpening, ALogInDuringThePromptLogsInOnceThePersonAnswers) {
  start();
  send("list_identities");
  send("connect", connect_args());
  send("auth_status");
  const auto meanwhile = replies.of("auth_status");
  ASSERT_TRUE(meanwhile) << "the page is answered while the prompt is open";
  EXPECT_EQ(meanwhile->value["unlocked"], false);
  keyring.unlock();
  const auto opened = replies.of("ensure_device");
  const auto listed = replies.of("list_identities");
  const auto connected = replies.of("connect");
  ASSERT_TRUE(opened && listed && connected);
  EXPECT_TRUE(opened->ok) << opened->error;
  ASSERT_TRUE(listed->ok) << listed->error;
  EXPECT_EQ(listed->value, Json::array({user}));
  ASSERT_TRUE(connected->ok) << connected->error;
  EXPECT_EQ(connected->value, user);
  EXPECT_EQ(keyring.asked(), 1);
  record("auth_status#prompt_open", *meanwhile);
  record("ensure_device#unlocked", *opened);
  record("list_identities#unlocked", *listed);
  record("connect#unlocked", *connected);
}

// A lock sent while the opening waits at the prompt runs at once and wins: once the person
// unlocks the keyring the vault stays locked, the start is answered the locked vault's text, and
// a log-in that waited with it is refused with it too.
TEST_F(VaultOpening, ALockDuringThePromptWinsOverTheOpening) {
  start();
  send("lock");
  const auto locked = replies.of("lock");
  ASSERT_TRUE(locked && locked->ok);
  send("connect", connect_args());
  send("auth_status", Json::object(), "auth_status#meanwhile");
  ASSERT_TRUE(replies.of("auth_status#meanwhile"));
  keyring.unlock();
  const auto opened = replies.of("ensure_device");
  const auto connected = replies.of("connect");
  ASSERT_TRUE(opened && connected);
  EXPECT_FALSE(opened->ok);
  EXPECT_EQ(opened->error, v::kLockedText);
  EXPECT_FALSE(connected->ok);
  EXPECT_EQ(connected->error, v::kLockedText);
  EXPECT_FALSE(state.vault_key.holds_key());
  send("auth_status");
  const auto after = replies.of("auth_status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->value["unlocked"], false);
  record("ensure_device#locked_meanwhile", *opened);
}

// More calls wait on the opening under way than there are blocking workers (the page's start and
// its retries, the log-in view's lists): the page's own reads are still answered while the prompt
// is open, and every waiting call is given the opening's answer once the person answers.
TEST_F(VaultOpening, ThePagesCommandsAnswerWhileMoreCallsWaitThanThereAreWorkers) {
  constexpr int kWaiting = 6;
  start();
  for (int i = 0; i < kWaiting; ++i) {
    send("ensure_device", Json::object(), "ensure_device#" + std::to_string(i));
    send("list_identities", Json::object(), "list_identities#" + std::to_string(i));
  }
  for (const char* name : {"auth_status", "ui_kv_get_all", "tray_prefs_get"}) {
    send(name);
    EXPECT_TRUE(replies.of(name)) << name << " is answered while the prompt is open";
  }
  for (const auto& a : replies.so_far())
    EXPECT_FALSE(a.tag.starts_with("ensure_device") || a.tag.starts_with("list_identities"))
        << a.tag << " answered before the opening ended";
  keyring.unlock();
  for (int i = 0; i < kWaiting; ++i) {
    const auto opened = replies.of("ensure_device#" + std::to_string(i));
    const auto listed = replies.of("list_identities#" + std::to_string(i));
    ASSERT_TRUE(opened && listed);
    EXPECT_TRUE(opened->ok) << opened->error;
    EXPECT_EQ(listed->value, Json::array({user}));
  }
  EXPECT_TRUE(replies.of("ensure_device") && replies.of("ensure_device")->ok);
  EXPECT_EQ(keyring.asked(), 1);
}

}  // namespace vault_opening_test
