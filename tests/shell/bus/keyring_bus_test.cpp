// The keyring against a stand-in secret service on the private session bus of the test's command
// (dbus-run-session with a bus that activates nothing): one that takes the name and never answers,
// one that answers each call 6 s after it came, one that answers at once, one whose collection is
// locked, and none at all; and against the desktop's own keyring daemon with its login collection
// locked. Each suite runs in a bus of its own (see tests/CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/keyring.hpp"
#include "support/keyring_daemon.hpp"
#include "support/secret_standin.hpp"
#include "support/temp_dir.hpp"

namespace shell {
namespace {

using Outcome = KeyringRead::Outcome;
using namespace std::chrono_literals;

using test_support::kHangGuard;
using test_support::login_collection;
using test_support::returns;
using test_support::StandIn;

constexpr const char* kService = "io.quorvel.app.test";

// A read that may ask the person to unlock the keyring, as the device vault password's at a start.
KeyringRead asking_read(Keyring& keyring, std::string_view user) {
  KeyringRead got;
  keyring.read_each(user, Asking::ThePerson, [&](const KeyringRead& copy) {
    got = copy;
    return true;
  });
  return got;
}

// ---- never answering ----

class NeverAnswering : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new StandIn({"--never"}); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand_in_->ready()); }
  static StandIn* stand_in_;
};
StandIn* NeverAnswering::stand_in_ = nullptr;

TEST_F(NeverAnswering, EveryCallEndsByItsDeadlineAsUnavailable) {
  auto keyring = make_secret_service_keyring(kService, 1000ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const KeyringRead got = returns([&] { return keyring->read("u"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串在 1 秒内没有应答");
    const base::Status written = returns([&] { return keyring->write("u", "s"); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
    EXPECT_FALSE(returns([&] { return keyring->remove("u"); }));
  }
}

TEST_F(NeverAnswering, CallsFromManyThreadsAllEnd) {
  auto keyring = make_secret_service_keyring(kService, 1000ms);
  const int ended = returns([&] {
    std::vector<std::thread> threads;
    std::atomic<int> unavailable{0};
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        const bool reading = i % 2 == 0;
        if (reading ? keyring->read("u" + std::to_string(i)).outcome == Outcome::Unavailable
                    : !keyring->write("u" + std::to_string(i), "s"))
          ++unavailable;
      });
    }
    for (auto& thread : threads) thread.join();
    return unavailable.load();
  });
  EXPECT_EQ(ended, 6);
}

TEST_F(NeverAnswering, CloseEndsTheCallsUnderWayAndAnswersLaterOnesAtOnce) {
  // A limit no case waits for: only the close can end these calls.
  auto keyring = make_secret_service_keyring(kService, std::chrono::hours(1));
  const int calls_before = stand_in_->lines("standin: call");
  std::mutex lock;
  std::optional<KeyringRead> got;
  std::thread reader([&] {
    KeyringRead read = keyring->read("u");
    std::lock_guard held(lock);
    got = std::move(read);
  });
  ASSERT_TRUE(stand_in_->wait_lines("standin: call", calls_before + 1));
  keyring->close();
  returns([&] {
    reader.join();
    return 0;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, Outcome::Unavailable);
  EXPECT_EQ(got->error, "应用正在退出，不再等待系统钥匙串");
  const base::Status later = returns([&] { return keyring->write("u", "s"); });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, base::ErrorKind::Cancelled);
}

TEST_F(NeverAnswering, TheFallbackKeepsTheSecretInTheOwnerOnlyFile) {
  test_support::TempDir dir;
  FallbackKeyring keyring(make_secret_service_keyring(kService, 1000ms),
                          std::make_unique<FileKeyring>(dir / "keyring.json"));
  ASSERT_TRUE(returns([&] { return keyring.write("device-vault:/d", "pw"); }));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keyring.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const KeyringRead got = returns([&] { return keyring.read("device-vault:/d"); });
  EXPECT_EQ(got.outcome, Outcome::Found);
  EXPECT_EQ(got.secret, "pw");
  // An entry the file lacks stays unavailable: the service may hold it.
  EXPECT_EQ(returns([&] { return keyring.read("other"); }).outcome, Outcome::Unavailable);
}

// ---- a prompt that never completes ----

// The service answers, but storing into it and reading a locked item need a prompt, and its
// prompts never complete, not even once dismissed (a keyring daemon whose password prompt cannot
// show). A prompt that nobody waits for any more is never dismissed: it stays for the person.
constexpr const char* kPromptCall = "org.freedesktop.Secret.Prompt.Prompt";
constexpr const char* kDismissCall = "org.freedesktop.Secret.Prompt.Dismiss";

class PromptNeverCompletes : public ::testing::Test {
 protected:
  // The service holds the entry "held" (locked, as all of its items).
  static void SetUpTestSuite() {
    store_ = new test_support::TempDir();
    const std::string held =
        "[('io.quorvel.app.test held', {'service': 'io.quorvel.app.test', 'user': 'held', 'xdg:schema': "
        "'io.quorvel.app.Credential'}, b'secret', 'text/plain')]";
    EXPECT_TRUE(g_file_set_contents((*store_ / "items").c_str(), held.c_str(), -1, nullptr));
    stand_in_ = new StandIn({"--prompt-never", "--store", (*store_ / "items").string()});
  }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand_in_->ready()); }
  static test_support::TempDir* store_;
  static StandIn* stand_in_;
};
test_support::TempDir* PromptNeverCompletes::store_ = nullptr;
StandIn* PromptNeverCompletes::stand_in_ = nullptr;

TEST_F(PromptNeverCompletes, AReadOfALockedEntryEndsByItsDeadlineEveryTime) {
  // The silent calls before the prompt have far more than they need, so that on a busy machine none
  // runs out (and starts the quiet spell) before the prompt's own second has passed.
  auto keyring = make_secret_service_keyring(kService, 30s, 1000ms);
  const int prompts_before = stand_in_->lines(kPromptCall);
  const int dismissed_before = stand_in_->lines(kDismissCall);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const KeyringRead got = returns([&] { return asking_read(*keyring, "held"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串已锁定，解锁提示在 1 秒内没有得到回应");
  }
  // The prompt the first read showed stays for the person, and the later reads wait on it.
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines(kPromptCall), prompts_before + 1);
  EXPECT_EQ(stand_in_->lines(kDismissCall), dismissed_before);
}

TEST_F(PromptNeverCompletes, AStoreEndsByItsDeadlineEveryTime) {
  auto keyring = make_secret_service_keyring(kService, 1000ms);
  const int dismissed_before = stand_in_->lines(kDismissCall);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const base::Status written = returns([&] { return keyring->write("u", "s"); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
    EXPECT_EQ(written.error().message, "系统钥匙串在 1 秒内没有应答");
  }
  // A store given up leaves its prompt to the person.
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines(kDismissCall), dismissed_before);
}

TEST_F(PromptNeverCompletes, TheFallbackKeepsTheSecretInTheFileAndQuitWaitsForNothing) {
  test_support::TempDir dir;
  FallbackKeyring keyring(make_secret_service_keyring(kService, 1000ms),
                          std::make_unique<FileKeyring>(dir / "keyring.json"));
  ASSERT_TRUE(returns([&] { return keyring.write("device-vault:/d", "pw"); }));
  EXPECT_EQ(FileKeyring(dir / "keyring.json").read("device-vault:/d").secret, "pw");
  EXPECT_EQ(returns([&] { return keyring.read("device-vault:/d"); }).secret, "pw");
  // A store under way when the application quits ends at once, into the file.
  FallbackKeyring quitting(make_secret_service_keyring(kService, std::chrono::hours(1)),
                           std::make_unique<FileKeyring>(dir / "keyring.json"));
  const int prompts_before = stand_in_->lines("standin: answered Prompt");
  std::mutex lock;
  std::optional<base::Status> written;
  std::thread writer([&] {
    base::Status status = quitting.write("device-vault:/e", "pw2");
    std::lock_guard held(lock);
    written = std::move(status);
  });
  ASSERT_TRUE(stand_in_->wait_lines("standin: answered Prompt", prompts_before + 1));
  quitting.close();
  returns([&] {
    writer.join();
    return 0;
  });
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(*written);
  EXPECT_EQ(FileKeyring(dir / "keyring.json").read("device-vault:/e").secret, "pw2");
}

// ---- a locked collection ----

// The stand-in's collection is locked and lists no item while it is (as a keyring daemon lists
// none of a collection it has not opened); it holds "held". USR1 is the person unlocking it.
class LockedStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = new test_support::TempDir();
    const std::string held =
        "[('io.quorvel.app.test held', {'service': 'io.quorvel.app.test', 'user': 'held', 'xdg:schema': "
        "'io.quorvel.app.Credential'}, b'secret', 'text/plain')]";
    EXPECT_TRUE(g_file_set_contents((*store_ / "items").c_str(), held.c_str(), -1, nullptr));
    stand_in_ = new StandIn({"--locked", "--store", (*store_ / "items").string()});
  }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand_in_->ready()); }
  void TearDown() override { EXPECT_TRUE(login_collection("lock")); }

  // Starts a read of `user` on a thread of its own and waits until its unlock prompt is shown.
  std::thread read_until_prompted(Keyring& keyring, const char* user, std::optional<KeyringRead>& got) {
    const int prompts_before = stand_in_->lines(kPromptCall);
    std::thread reader([&keyring, user, &got] { got = asking_read(keyring, user); });
    EXPECT_TRUE(stand_in_->wait_lines(kPromptCall, prompts_before + 1));
    return reader;
  }

  static test_support::TempDir* store_;
  static StandIn* stand_in_;
};
test_support::TempDir* LockedStandIn::store_ = nullptr;
StandIn* LockedStandIn::stand_in_ = nullptr;

// A locked collection vouches for no absence: the entry it holds and one it may hold alike. The
// prompt nobody answered stays for the person, and the next read waits on it rather than show a
// second one.
TEST_F(LockedStandIn, AReadIsUnavailableNeverAbsentAndItsUnansweredPromptStaysForThePerson) {
  auto keyring = make_secret_service_keyring(kService, 1000ms, 1000ms);
  const int prompts_before = stand_in_->lines(kPromptCall);
  const int dismissed_before = stand_in_->lines(kDismissCall);
  for (const char* user : {"held", "nobody"}) {
    SCOPED_TRACE(user);
    const KeyringRead got = returns([&] { return asking_read(*keyring, user); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串已锁定，解锁提示在 1 秒内没有得到回应");
  }
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines(kPromptCall), prompts_before + 1);
  EXPECT_EQ(stand_in_->lines(kDismissCall), dismissed_before);
}

// Only a read that cannot go on without the entry asks the person: every other read of the locked
// collection (a provider's key, the fallback's plain read) answers at once, and no prompt is shown.
TEST_F(LockedStandIn, AReadThatMayNotAskAnswersAtOnceAndShowsNoPrompt) {
  auto keyring = make_secret_service_keyring(kService, 1000ms, 1000ms);
  test_support::TempDir dir;
  FallbackKeyring fallback(make_secret_service_keyring(kService, 1000ms, 1000ms),
                           std::make_unique<FileKeyring>(dir / "keyring.json"));
  const int unlocks_before = stand_in_->lines("Secret.Service.Unlock");
  for (const char* user : {"held", "nobody"}) {
    SCOPED_TRACE(user);
    for (const KeyringRead& got :
         {returns([&] { return keyring->read(user); }), returns([&] { return fallback.read(user); }),
          returns([&] { return fallback.read(user); })}) {
      EXPECT_EQ(got.outcome, Outcome::Unavailable);
      EXPECT_EQ(got.error, "系统钥匙串已锁定，请先解锁");
    }
  }
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.Unlock"), unlocks_before);
  // The read that may ask does, once.
  const KeyringRead asked = returns([&] { return asking_read(*keyring, "held"); });
  EXPECT_EQ(asked.outcome, Outcome::Unavailable);
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.Unlock"), unlocks_before + 1);
}

// The person takes longer than a silent call may; the read waits for them and finds the entry.
TEST_F(LockedStandIn, TheUnlockPromptWaitsForThePersonPastTheCallDeadline) {
  auto keyring = make_secret_service_keyring(kService, 1000ms, std::chrono::hours(1));
  std::optional<KeyringRead> got;
  std::thread reader = read_until_prompted(*keyring, "held", got);
  std::this_thread::sleep_for(1500ms);  // past the call deadline, before the person answers
  stand_in_->signal(SIGUSR1);
  returns([&] {
    reader.join();
    return 0;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, Outcome::Found) << got->error;
  EXPECT_EQ(got->secret, "secret");
  // Unlocked, the collection vouches for an entry it does not hold.
  EXPECT_EQ(returns([&] { return keyring->read("nobody"); }).outcome, Outcome::Absent);
}

// The quit ends the wait at once; the prompt stays for the person.
TEST_F(LockedStandIn, TheQuitEndsAPromptThatWaitsForThePerson) {
  auto keyring = make_secret_service_keyring(kService, 1000ms, std::chrono::hours(1));
  const int dismissed_before = stand_in_->lines(kDismissCall);
  std::optional<KeyringRead> got;
  std::thread reader = read_until_prompted(*keyring, "held", got);
  keyring->close();
  returns([&] {
    reader.join();
    return 0;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, Outcome::Unavailable);
  EXPECT_EQ(got->error, "应用正在退出，不再等待系统钥匙串");
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines(kDismissCall), dismissed_before);
}

// ---- the desktop's keyring daemon, its login collection locked ----

constexpr const char* kLoginPassword = "tv-locked-pass";

// gnome-keyring-daemon on this bus, with a keyring folder of its own: started with the login
// collection unlocked by its password, given "held", then locked. It has no prompter to show,
// so that it dismisses every unlock prompt at once (as when nobody is at the desktop).
class RealKeyringLocked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test_support::TempDir();
    daemon_ = new test_support::KeyringDaemon(home_->path(), kLoginPassword);
    ready_ =
        daemon_->owns_the_service() &&
        returns([] { return make_secret_service_keyring(kService)->write("held", "secret"); }).has_value() &&
        login_collection("lock");
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_); }

  static test_support::TempDir* home_;
  static test_support::KeyringDaemon* daemon_;
  static bool ready_;
};
test_support::TempDir* RealKeyringLocked::home_ = nullptr;
test_support::KeyringDaemon* RealKeyringLocked::daemon_ = nullptr;
bool RealKeyringLocked::ready_ = false;

TEST_F(RealKeyringLocked, ReadsAreUnavailableUntilUnlockedAndThenFindTheEntry) {
  auto keyring = make_secret_service_keyring(kService);
  for (const char* user : {"held", "nobody"}) {
    SCOPED_TRACE(user);
    const KeyringRead got = returns([&] { return keyring->read(user); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串已锁定，请先解锁");
  }
  // Nor through the fallback file that holds no copy: the locked entry is not absent.
  test_support::TempDir dir;
  FallbackKeyring fallback(make_secret_service_keyring(kService),
                           std::make_unique<FileKeyring>(dir / "keyring.json"));
  EXPECT_EQ(returns([&] { return fallback.read("held"); }).outcome, Outcome::Unavailable);

  ASSERT_TRUE(login_collection("unlock", kLoginPassword));
  const KeyringRead got = returns([&] { return keyring->read("held"); });
  EXPECT_EQ(got.outcome, Outcome::Found) << got.error;
  EXPECT_EQ(got.secret, "secret");
  EXPECT_EQ(returns([&] { return keyring->read("nobody"); }).outcome, Outcome::Absent);
  EXPECT_TRUE(login_collection("lock"));
}

// ---- answering after 6 s ----

class SlowAnswering : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new StandIn({"--delay-ms", "6000"}); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand_in_->ready()); }
  static StandIn* stand_in_;
};
StandIn* SlowAnswering::stand_in_ = nullptr;

TEST_F(SlowAnswering, CallsEndAtTheLimitAndTheirLateAnswersHarmNothing) {
  // The application's own limit; every call asks the service, none answers from a quiet spell.
  auto keyring = make_secret_service_keyring(kService, kKeyringTimeout, kKeyringPromptTimeout, 0ms);
  const int answers_before = stand_in_->lines("standin: answered");
  const base::Status written = returns([&] { return keyring->write("u", "s"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
  EXPECT_EQ(written.error().message, "系统钥匙串在 5 秒内没有应答");
  // The answer to the call left behind arrives after its caller went.
  ASSERT_TRUE(stand_in_->wait_lines("standin: answered", answers_before + 1));
  const KeyringRead got = returns([&] { return keyring->read("u"); });
  EXPECT_EQ(got.outcome, Outcome::Unavailable);
  ASSERT_TRUE(stand_in_->wait_lines("standin: answered", answers_before + 2));
  EXPECT_FALSE(returns([&] { return keyring->remove("u"); }));
}

// ---- answering at once ----

class Answering : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stand_in_ = new StandIn({"--delay-ms", "0"}); }
  static void TearDownTestSuite() {
    delete stand_in_;
    stand_in_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(stand_in_->ready()); }
  static StandIn* stand_in_;
};
StandIn* Answering::stand_in_ = nullptr;

TEST_F(Answering, RoundTrip) {
  auto keyring = make_secret_service_keyring(kService);
  ASSERT_TRUE(returns([&] { return keyring->remove("tv-user"); }));
  EXPECT_EQ(returns([&] { return keyring->read("tv-user"); }).outcome, Outcome::Absent);
  ASSERT_TRUE(returns([&] { return keyring->write("tv-user", "密码 1"); }));
  ASSERT_TRUE(returns([&] { return keyring->write("tv-user", "密码 2"); }));
  const KeyringRead got = returns([&] { return keyring->read("tv-user"); });
  EXPECT_EQ(got.outcome, Outcome::Found);
  EXPECT_EQ(got.secret, "密码 2");
  ASSERT_TRUE(returns([&] { return keyring->remove("tv-user"); }));
  EXPECT_EQ(returns([&] { return keyring->read("tv-user"); }).outcome, Outcome::Absent);
}

// The service kept an older secret; a newer one went to the file while the service could not
// take it. Once the service answers again, the newer one is what a read finds.
TEST_F(Answering, ASecretFiledWhileTheServiceWasUnreachableIsFoundOnceItAnswers) {
  test_support::TempDir dir;
  ASSERT_TRUE(
      returns([&] { return make_secret_service_keyring(kService)->write("device-vault:/d", "old"); }));
  ASSERT_TRUE(FileKeyring(dir / "keyring.json").write("device-vault:/d", "new"));
  FallbackKeyring keyring(make_secret_service_keyring(kService),
                          std::make_unique<FileKeyring>(dir / "keyring.json"));
  const KeyringRead got = returns([&] { return keyring.read("device-vault:/d"); });
  EXPECT_EQ(got.outcome, Outcome::Found);
  EXPECT_EQ(got.secret, "new");
  // A write the service takes replaces both copies.
  ASSERT_TRUE(returns([&] { return keyring.write("device-vault:/d", "newest"); }));
  EXPECT_EQ(FileKeyring(dir / "keyring.json").read("device-vault:/d").outcome, Outcome::Absent);
  EXPECT_EQ(returns([&] { return keyring.read("device-vault:/d"); }).secret, "newest");
}

// Reading several entries is one search of the service for all of them (not one per entry), and
// through the fallback one read of its file: each answered as its own read answers it.
class AnsweringSeveral : public Answering {};

TEST_F(AnsweringSeveral, SeveralEntriesAreOneSearch) {
  auto keyring = make_secret_service_keyring(kService);
  const std::vector<std::string> users = {"k1", "k2", "k3", "k4", "k5", "nobody"};
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(returns([&] { return keyring->write("k" + std::to_string(i), "密钥" + std::to_string(i)); }));
  }
  // Another service's entry of the same user name is not ours.
  ASSERT_TRUE(
      returns([&] { return make_secret_service_keyring("io.quorvel.app.other")->write("nobody", "x"); }));
  const auto expect_all = [&](const std::vector<KeyringRead>& got, const char* k1) {
    ASSERT_EQ(got.size(), users.size());
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(users[i]);
      EXPECT_EQ(got[i].outcome, Outcome::Found) << got[i].error;
      EXPECT_EQ(got[i].secret, i == 0 ? std::string(k1) : "密钥" + std::to_string(i + 1));
    }
    EXPECT_EQ(got[5].outcome, Outcome::Absent);
  };
  const int before = stand_in_->lines("Secret.Service.SearchItems");
  const int secrets_before = stand_in_->lines("Secret.Service.GetSecrets");
  expect_all(returns([&] { return keyring->read_several(users); }), "密钥1");
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.SearchItems"), before + 1);
  EXPECT_EQ(stand_in_->lines("Secret.Service.GetSecrets"), secrets_before + 1);

  // The fallback file's copy is the newer one and wins; the file is read once.
  test_support::TempDir dir;
  ASSERT_TRUE(FileKeyring(dir / "keyring.json").write("k1", "filed"));
  FallbackKeyring fallback(make_secret_service_keyring(kService),
                           std::make_unique<FileKeyring>(dir / "keyring.json"));
  const int fallback_before = stand_in_->lines("Secret.Service.SearchItems");
  const auto through = returns([&] { return fallback.read_several(users); });
  expect_all(through, "filed");
  EXPECT_TRUE(through[0].from_fallback);
  ASSERT_TRUE(stand_in_->settle());
  EXPECT_EQ(stand_in_->lines("Secret.Service.SearchItems"), fallback_before + 1);
  for (const auto& user : users) ASSERT_TRUE(returns([&] { return keyring->remove(user); }));
}

// ---- no service at all ----

TEST(NoService, CallsAreUnavailableWithTheReasonInChinese) {
  auto keyring = make_secret_service_keyring(kService);
  const KeyringRead got = returns([&] { return keyring->read("u"); });
  EXPECT_EQ(got.outcome, Outcome::Unavailable);
  EXPECT_TRUE(got.error.starts_with("系统钥匙串")) << got.error;
  EXPECT_FALSE(returns([&] { return keyring->write("u", "s"); }));
  test_support::TempDir dir;
  FallbackKeyring fallback(make_secret_service_keyring(kService),
                           std::make_unique<FileKeyring>(dir / "keyring.json"));
  ASSERT_TRUE(returns([&] { return fallback.write("u", "s"); }));
  EXPECT_EQ(returns([&] { return fallback.read("u"); }).secret, "s");
}

}  // namespace
}  // namespace shell
