// The keyring against a stand-in secret service on the private session bus of the test's command
// (dbus-run-session with a bus that activates nothing): one that takes the name and never answers,
// one that answers each call 6 s after it came, one that answers at once, and none at all. Each
// suite runs in a bus of its own (see tests/CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/keyring.hpp"
#include "support/secret_standin.hpp"
#include "support/temp_dir.hpp"

namespace shell {
namespace {

using Outcome = KeyringRead::Outcome;
using namespace std::chrono_literals;

using test_support::kHangGuard;
using test_support::returns;
using test_support::StandIn;

constexpr const char* kService = "io.quorvel.app.test";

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
// prompts never complete, not even once dismissed: libsecret then never finishes the cancelled
// call at all (a keyring daemon whose password prompt cannot show).
constexpr const char* kPromptCall = "org.freedesktop.Secret.Prompt.Prompt";
constexpr const char* kDismissAnswer = "standin: answered Dismiss";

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
  auto keyring = make_secret_service_keyring(kService, 1000ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int prompts_before = stand_in_->lines(kPromptCall);
    const int dismissed_before = stand_in_->lines(kDismissAnswer);
    const KeyringRead got = returns([&] { return keyring->read("held"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串在 1 秒内没有应答");
    // A call that had reached its prompt was left there, dismissed as it was cancelled.
    if (stand_in_->lines(kPromptCall) > prompts_before) {
      EXPECT_TRUE(stand_in_->wait_lines(kDismissAnswer, dismissed_before + 1));
    }
  }
}

TEST_F(PromptNeverCompletes, AStoreEndsByItsDeadlineEveryTime) {
  auto keyring = make_secret_service_keyring(kService, 1000ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int prompts_before = stand_in_->lines(kPromptCall);
    const int dismissed_before = stand_in_->lines(kDismissAnswer);
    const base::Status written = returns([&] { return keyring->write("u", "s"); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
    EXPECT_EQ(written.error().message, "系统钥匙串在 1 秒内没有应答");
    if (stand_in_->lines(kPromptCall) > prompts_before) {
      EXPECT_TRUE(stand_in_->wait_lines(kDismissAnswer, dismissed_before + 1));
    }
  }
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
  auto keyring = make_secret_service_keyring(kService, kKeyringTimeout, 0ms);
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
