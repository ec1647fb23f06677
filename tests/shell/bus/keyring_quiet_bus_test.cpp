// The keyring's quiet spell after a call ran out of its time: later calls answer unavailable at
// once instead of waiting again, until the service answers (a late answer of the call left
// behind) or its bus name changes owner; and the cause when no service is on the bus at all. Each
// suite runs on a private session bus of its own that activates nothing (see tests/CMakeLists.txt).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/keyring.hpp"
#include "support/secret_standin.hpp"

namespace shell::keyring_quiet_test {
namespace {

using Outcome = KeyringRead::Outcome;
using namespace std::chrono_literals;
using test_support::kHangGuard;
using test_support::returns;
using test_support::StandIn;

constexpr const char* kService = "io.quorvel.app.test";
constexpr const char* kCallLine = "standin: call";
// Longer than any case runs: only an answer or a new owner can end the spell.
constexpr auto kLongQuiet = std::chrono::hours(1);

// Calls `step` until `done` holds; false past the hang guard. The step is a keyring call that
// answers at once while the spell lasts, so this waits for the keyring to see the event.
bool until(const std::function<void()>& step, const std::function<bool()>& done) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    step();
    std::this_thread::yield();
  }
  return true;
}

// Whether the session bus knows an owner of the secret service's name (asked of the bus itself).
bool name_has_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// Reads, writes and removes after a call ran out of its time: each answers as that call did, and
// none reaches the service.
TEST(QuietAfterNoAnswer, LaterCallsAnswerAtOnceWithoutAskingTheService) {
  StandIn stand_in({"--never"});
  ASSERT_TRUE(stand_in.ready());
  auto keyring = make_secret_service_keyring(kService, 1000ms, kKeyringPromptTimeout, kLongQuiet);
  const KeyringRead first = returns([&] { return keyring->read("zel-agent-provider:p1"); });
  EXPECT_EQ(first.outcome, Outcome::Unavailable);
  EXPECT_EQ(first.error, "系统钥匙串在 1 秒内没有应答");
  const int calls = stand_in.lines(kCallLine);
  ASSERT_GE(calls, 1);
  for (int i = 2; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const KeyringRead got =
        returns([&] { return keyring->read("zel-agent-provider:p" + std::to_string(i)); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串在 1 秒内没有应答");
  }
  const base::Status written = returns([&] { return keyring->write("u", "s"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
  EXPECT_FALSE(returns([&] { return keyring->remove("u"); }));
  EXPECT_EQ(stand_in.lines(kCallLine), calls);
}

// The service answers the call left behind after its caller went; from then on calls ask it again.
TEST(QuietEndsWithALateAnswer, TheNextCallAsksTheServiceAgain) {
  // Far past the call's own limit, so that the call runs out of it however slow this machine is.
  StandIn stand_in({"--delay-ms", "6000"});
  ASSERT_TRUE(stand_in.ready());
  auto keyring = make_secret_service_keyring(kService, 1000ms, kKeyringPromptTimeout, kLongQuiet);
  EXPECT_EQ(returns([&] { return keyring->read("u"); }).outcome, Outcome::Unavailable);
  const int calls = stand_in.lines(kCallLine);
  ASSERT_TRUE(stand_in.wait_lines("standin: answered", 1));
  EXPECT_TRUE(until([&] { (void)keyring->read("u"); }, [&] { return stand_in.lines(kCallLine) > calls; }));
}

// The owner of the name goes and a working service takes it: calls ask the new one and get its
// answers.
TEST(QuietEndsWithANewOwner, TheNewServiceAnswers) {
  auto stand_in = std::make_unique<StandIn>(std::vector<std::string>{"--never"});
  ASSERT_TRUE(stand_in->ready());
  auto keyring = make_secret_service_keyring(kService, 1000ms, kKeyringPromptTimeout, kLongQuiet);
  EXPECT_EQ(returns([&] { return keyring->read("u"); }).outcome, Outcome::Unavailable);
  EXPECT_EQ(returns([&] { return keyring->read("u"); }).outcome, Outcome::Unavailable);
  stand_in.reset();
  ASSERT_TRUE(until([] {}, [] { return !name_has_owner(); }));
  StandIn working({"--delay-ms", "0"});
  ASSERT_TRUE(working.ready());
  std::optional<KeyringRead> got;
  EXPECT_TRUE(
      until([&] { got = keyring->read("u"); }, [&] { return got && got->outcome == Outcome::Absent; }));
  ASSERT_TRUE(returns([&] { return keyring->write("u", "s"); }));
  EXPECT_EQ(returns([&] { return keyring->read("u"); }).secret, "s");
}

// No service on the bus: the cause is told in Chinese, at once, every time.
TEST(NoServiceCause, IsToldInChinese) {
  auto keyring = make_secret_service_keyring(kService);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const KeyringRead got = returns([&] { return keyring->read("u"); });
    EXPECT_EQ(got.outcome, Outcome::Unavailable);
    EXPECT_EQ(got.error, "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）");
    const base::Status written = returns([&] { return keyring->write("u", "s"); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "系统钥匙串不可用：桌面会话中没有运行密钥服务（org.freedesktop.secrets）");
  }
}

}  // namespace
}  // namespace shell::keyring_quiet_test
