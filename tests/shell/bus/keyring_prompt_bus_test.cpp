// The keyring's unlock prompt, which waits for the person: its time-out, however often, leaves
// libsecret's calls finished once each (run under G_DEBUG=fatal-criticals, a critical ends the
// run) and the prompt with the person; the service leaving while it is open is said in Chinese;
// every read waiting on one prompt is given its answer, and no second prompt is shown. Against
// the stand-in secret service and against the desktop's own keyring daemon, whose password prompt
// a stand-in prompter holds open (nobody at the desktop answers it). Each suite runs on a private
// session bus of its own (see tests/CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/person_wait.hpp"
#include "shell/keyring.hpp"
#include "support/keyring_daemon.hpp"
#include "support/secret_standin.hpp"
#include "support/temp_dir.hpp"

namespace shell::keyring_prompt_test {
namespace {

using Outcome = KeyringRead::Outcome;
using namespace std::chrono_literals;
using test_support::kHangGuard;
using test_support::login_collection;
using test_support::returns;
using test_support::StandIn;

constexpr const char* kService = "io.quorvel.app.test";
constexpr const char* kPromptCall = "org.freedesktop.Secret.Prompt.Prompt";
constexpr const char* kDismissCall = "org.freedesktop.Secret.Prompt.Dismiss";
constexpr const char* kUnlockCall = "org.freedesktop.Secret.Service.Unlock";
constexpr const char* kLockedText = "系统钥匙串已锁定，请先解锁";
constexpr const char* kGoneText = "系统钥匙串不可用：密钥服务在等待解锁时退出了";
// No read that ends by its prompt's limit waits for this one.
constexpr auto kPersonsTime = std::chrono::hours(1);

KeyringRead asking_read(Keyring& keyring, std::string_view user) {
  KeyringRead got;
  keyring.read_each(user, Asking::ThePerson, [&](const KeyringRead& copy) {
    got = copy;
    return true;
  });
  return got;
}

// The stand-in's store file, holding "held" (locked, as every item of a locked stand-in).
class HeldStore {
 public:
  HeldStore() {
    const std::string held =
        "[('io.quorvel.app.test held', {'service': 'io.quorvel.app.test', 'user': 'held', 'xdg:schema': "
        "'io.quorvel.app.Credential'}, b'secret', 'text/plain')]";
    EXPECT_TRUE(g_file_set_contents(path().c_str(), held.c_str(), -1, nullptr));
  }
  std::string path() const { return (dir_ / "items").string(); }

 private:
  test_support::TempDir dir_;
};

// Asking reads on threads of their own, each known to wait for the person once it has said so
// (base::about_to_wait_for_person), as a command of the page's line would.
class WaitingReads {
 public:
  WaitingReads(Keyring& keyring, std::vector<std::string> users) : got_(users.size()) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      threads_.emplace_back([this, &keyring, user = users[i], i] {
        base::PersonWaitLetGo waits([this] {
          std::lock_guard held(lock_);
          ++waiting_;
          changed_.notify_all();
        });
        KeyringRead read = asking_read(keyring, user);
        std::lock_guard held(lock_);
        got_[i] = std::move(read);
      });
    }
  }
  ~WaitingReads() { join(); }

  // Until every read waits for the person (false past the hang guard).
  bool all_waiting() {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, kHangGuard, [&] { return waiting_ == threads_.size(); });
  }
  std::vector<std::optional<KeyringRead>> answers() {
    join();
    std::lock_guard held(lock_);
    return got_;
  }

 private:
  void join() {
    returns([this] {
      for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
      return 0;
    });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;                      // guarded by lock_
  std::vector<std::optional<KeyringRead>> got_;  // guarded by lock_
  std::vector<std::thread> threads_;
};

// ---- a prompt that never completes, given up again and again ----

// Twenty reads give up waiting on the service's prompt, each of its own keyring (so that each
// shows a prompt of its own); then the service leaves the bus with every prompt still open.
// Each call libsecret made finishes once, and no prompt was dismissed.
TEST(PromptTimeOut, TwentyTimeOutsAndTheServiceLeavingFinishEveryCallOnce) {
  HeldStore store;
  auto stand_in =
      std::make_unique<StandIn>(std::vector<std::string>{"--prompt-never", "--store", store.path()});
  ASSERT_TRUE(stand_in->ready());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto keyring = make_secret_service_keyring(kService, 30s, 200ms);
    const KeyringRead got = returns([&] { return asking_read(*keyring, "held"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串已锁定，解锁提示在 200 毫秒内没有得到回应");
  }
  ASSERT_TRUE(stand_in->settle());
  EXPECT_EQ(stand_in->lines(kPromptCall), 20);
  EXPECT_EQ(stand_in->lines(kDismissCall), 0);
  // One more read waits on its prompt while the service leaves: its answer comes after those of
  // the prompts left before it.
  auto keyring = make_secret_service_keyring(kService, 30s, kPersonsTime);
  WaitingReads last(*keyring, {"held"});
  ASSERT_TRUE(last.all_waiting());
  ASSERT_TRUE(stand_in->wait_lines(kPromptCall, 21));
  stand_in.reset();
  const auto answers = last.answers();
  ASSERT_TRUE(answers[0].has_value());
  EXPECT_EQ(answers[0]->error, kGoneText);
  EXPECT_EQ(returns([&] { return keyring->read("held"); }).outcome, Outcome::Unavailable);
}

// ---- the service leaving while its prompt is open ----

TEST(PromptServiceLeaves, TheReadsWaitingOnItAnswerAtOnceInChinese) {
  HeldStore store;
  auto stand_in = std::make_unique<StandIn>(std::vector<std::string>{"--locked", "--store", store.path()});
  ASSERT_TRUE(stand_in->ready());
  auto keyring = make_secret_service_keyring(kService, 30s, kPersonsTime);
  WaitingReads reads(*keyring, {"held", "nobody"});
  ASSERT_TRUE(reads.all_waiting());
  ASSERT_TRUE(stand_in->wait_lines(kPromptCall, 1));
  stand_in.reset();
  for (const auto& got : reads.answers()) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, Outcome::Unavailable);
    EXPECT_EQ(got->error, kGoneText);
    EXPECT_EQ(got->cause, KeyringCause::Unanswered);
  }
  // With no service left, a read says that there is none, in Chinese too.
  EXPECT_EQ(returns([&] { return keyring->read("held"); }).error,
            "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）");
}

// ---- the cause of an unread entry, for the words the person is told ----

// Until nobody owns the service's name any more (the stand-in that held it has ended).
bool name_released() {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (test_support::secret_service_name_owned()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A service that does not answer, none at all, and a locked one (read silently, and with its
// prompt left unanswered): each unread entry says why.
TEST(KeyringCauses, EachUnreadEntrySaysWhy) {
  {
    StandIn never({"--never"});
    ASSERT_TRUE(never.ready());
    const KeyringRead got =
        returns([] { return make_secret_service_keyring(kService, 300ms)->read("held"); });
    EXPECT_EQ(got.error, "系统钥匙串在 300 毫秒内没有应答");
    EXPECT_EQ(got.cause, KeyringCause::Unanswered);
  }
  ASSERT_TRUE(name_released());
  const KeyringRead none = returns([] { return make_secret_service_keyring(kService)->read("held"); });
  EXPECT_EQ(none.cause, KeyringCause::NoService) << none.error;
  HeldStore store;
  StandIn locked({"--locked", "--store", store.path()});
  ASSERT_TRUE(locked.ready());
  auto keyring = make_secret_service_keyring(kService, 30s, 300ms);
  for (const KeyringRead& got : {returns([&] { return keyring->read("held"); }),
                                 returns([&] { return asking_read(*keyring, "held"); })}) {
    SCOPED_TRACE(got.error);
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.cause, KeyringCause::Refused);
  }
}

// ---- one prompt for every read waiting on it ----

// The person answers the one prompt the reads wait on: every read is given its answer, and none
// shows a prompt of its own.
TEST(OnePromptForAll, EveryReadWaitingOnThePromptIsGivenItsAnswer) {
  HeldStore store;
  StandIn stand_in({"--locked", "--store", store.path()});
  ASSERT_TRUE(stand_in.ready());
  struct Case {
    const char* what;
    int signal;
    Outcome held;
    Outcome nobody;
    const char* cause;
  };
  const Case cases[] = {
      {"the person unlocks", SIGUSR1, Outcome::Found, Outcome::Absent, ""},
      {"the person dismisses the prompt", SIGUSR2, Outcome::Unavailable, Outcome::Unavailable, kLockedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto keyring = make_secret_service_keyring(kService, 30s, kPersonsTime);
    const int prompts_before = stand_in.lines(kPromptCall);
    const int unlocks_before = stand_in.lines(kUnlockCall);
    const std::vector<std::string> users = {"held", "nobody", "held", "nobody"};
    WaitingReads reads(*keyring, users);
    ASSERT_TRUE(reads.all_waiting());
    ASSERT_TRUE(stand_in.wait_lines(kPromptCall, prompts_before + 1));
    ASSERT_TRUE(stand_in.settle());
    EXPECT_EQ(stand_in.lines(kUnlockCall), unlocks_before + 1);
    EXPECT_EQ(stand_in.lines(kPromptCall), prompts_before + 1);
    stand_in.signal(c.signal);
    const auto answers = reads.answers();
    for (std::size_t i = 0; i < users.size(); ++i) {
      SCOPED_TRACE(users[i]);
      ASSERT_TRUE(answers[i].has_value());
      EXPECT_EQ(answers[i]->outcome, users[i] == "held" ? c.held : c.nobody) << answers[i]->error;
      if (answers[i]->outcome == Outcome::Found) {
        EXPECT_EQ(answers[i]->secret, "secret");
      }
      if (answers[i]->outcome == Outcome::Unavailable) {
        EXPECT_EQ(answers[i]->error, c.cause);
      }
    }
    ASSERT_TRUE(stand_in.settle());
    EXPECT_EQ(stand_in.lines(kPromptCall), prompts_before + 1);
    EXPECT_TRUE(login_collection("lock"));
  }
}

// ---- the desktop's keyring daemon, its password prompt held open ----

constexpr const char* kLoginPassword = "tv-locked-pass";

// gnome-keyring-daemon with "held" in its login collection, locked; a stand-in prompter shows
// each of its prompts and never answers one. Each case has a daemon of its own: the daemon shows
// one unlock prompt at a time, and those a case leaves open would keep the next one's waiting.
class RealKeyringPromptOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prompter_.ready());
    daemon_ = std::make_unique<test_support::KeyringDaemon>(home_.path(), kLoginPassword);
    ASSERT_TRUE(daemon_->owns_the_service());
    ASSERT_TRUE(returns([] { return make_secret_service_keyring(kService)->write("held", "secret"); }));
    ASSERT_TRUE(login_collection("lock"));
  }

  test_support::TempDir home_;
  StandIn prompter_{{}, TV_KEYRING_PROMPTER};
  std::unique_ptr<test_support::KeyringDaemon> daemon_;
};

// Twenty reads give up on the daemon's unlock prompt: the daemon stays up with its prompt shown
// (a dismissal of it while shown would end the daemon), and once the person unlocks the keyring
// its entry is read.
TEST_F(RealKeyringPromptOpen, TwentyTimeOutsLeaveTheDaemonAndItsPrompt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto keyring = make_secret_service_keyring(kService, 30s, 300ms);
    const KeyringRead got = returns([&] { return asking_read(*keyring, "held"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串已锁定，解锁提示在 300 毫秒内没有得到回应");
    ASSERT_TRUE(daemon_->running());
  }
  EXPECT_GE(prompter_.lines("prompter: call PerformPrompt"), 1);
  EXPECT_TRUE(test_support::secret_service_name_owned());
  ASSERT_TRUE(login_collection("unlock", kLoginPassword));
  const KeyringRead got = returns([&] { return make_secret_service_keyring(kService)->read("held"); });
  EXPECT_EQ(got.outcome, Outcome::Found) << got.error;
  EXPECT_EQ(got.secret, "secret");
  EXPECT_TRUE(login_collection("lock"));
}

// The daemon ends while the start's read waits on its prompt, and starts again: the read answers
// at once in Chinese, and the same keyring reads the entry from the new daemon once unlocked.
TEST_F(RealKeyringPromptOpen, ADaemonRestartDuringThePromptIsSaidAndTheNewDaemonIsRead) {
  auto keyring = make_secret_service_keyring(kService, 30s, kPersonsTime);
  const int shown_before = prompter_.lines("prompter: call PerformPrompt");
  {
    WaitingReads read(*keyring, {"held"});
    ASSERT_TRUE(read.all_waiting());
    ASSERT_TRUE(prompter_.wait_lines("prompter: call PerformPrompt", shown_before + 1));
    daemon_.reset();
    const auto answers = read.answers();
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(answers[0]->outcome, Outcome::Unavailable);
    EXPECT_EQ(answers[0]->error, kGoneText);
  }
  // The new daemon opens the login keyring with its password, as at the person's log-in.
  daemon_ = std::make_unique<test_support::KeyringDaemon>(home_.path(), kLoginPassword);
  ASSERT_TRUE(daemon_->owns_the_service());
  const KeyringRead got = returns([&] { return asking_read(*keyring, "held"); });
  EXPECT_EQ(got.outcome, Outcome::Found) << got.error;
  EXPECT_EQ(got.secret, "secret");
  EXPECT_TRUE(login_collection("lock"));
}

}  // namespace
}  // namespace shell::keyring_prompt_test
